#pragma once
// The inventory on its way from the platform to the rendezvous server: the machine id,
// the text clean-up, the normalisation that brings any collected inventory within the
// record's limits (the platform calls it too), and the session's sending worker.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/capabilities.h"
#include "agent/options.h"
#include "protocol/inventory.h"

namespace orvanta::agent {

inline constexpr size_t kMaxCleanText = 256;  // code points
inline constexpr Duration kInventoryLimit = std::chrono::seconds(90);
inline constexpr std::string_view kSoftwareCut = "software: lijst ingekort";

// Base64url (43 characters) of SHA-256 over "orvanta/machine/v1", a zero byte and input.
std::string MachineID(std::string_view input);

// One line of at most 256 code points: invalid UTF-8 removed, every run of characters
// that are not letters, marks, numbers, punctuation or symbols (or that are direction
// controls) turned into one blank, none at either end.
std::string CleanText(std::string_view text);

// CleanText over every entry, empty results dropped, the first max kept. An unset list
// stays unset.
void cleanList(protocol::InvList<std::string>& list, size_t max);

inline int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Cleans the record in place. Run again on its own result it changes nothing.
void Normalize(protocol::Inventory& inv);

// The session's inventory worker: collects the inventory through the platform's
// InventoryPlatform (at most 90 s, or until done fires), fills in Options.User when no
// logged-on user was found, normalises and encodes it and sends its parts as
// "inventory" messages with the session id sid. Writes one "[pc-gegevens]" line per
// outcome; without the capability it does nothing. Call it on a worker of its own once
// the session is verified; the run must outlive the call.
void SendInventory(RunLink& run, std::span<const uint8_t> sid, std::stop_token done);

}  // namespace orvanta::agent
