#pragma once
// The "input" channel: the console's input messages turned into calls of the platform's
// injector. One handler serves the whole session, whatever the number of "input"
// channels, and remembers which keys and buttons it holds down so that a monitor change,
// view-only mode and the session's end can release them.
//
// Lifetimes: the injector and the clock outlive the handler. Handle and ReleaseAll may
// be called from any thread; the counters may be read without any lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "agent/capabilities.h"
#include "agent/channel.h"
#include "base/clock.h"

namespace orvanta::agent {

// A key as the platform injects it: the scan code set 1 make code without any prefix,
// and whether it needs the E0 prefix.
struct ScanCode {
  uint16_t code = 0;
  bool extended = false;
  auto operator<=>(const ScanCode&) const = default;
};

// The scan code of a KeyboardEvent "code" name (matched exactly, case included);
// nullopt for any name outside the table.
std::optional<ScanCode> KeyCode(std::string_view name);

// Every name of the key table with its scan code, in no particular order.
std::span<const std::pair<std::string_view, ScanCode>> KeyCodeTable();

// The UTF-16 units of a text to type: none for an empty or invalid text or one of more
// than 64 characters; otherwise the printable characters (the ASCII blank included,
// U+FFFD not), every other character dropped.
std::vector<uint16_t> TextUnits(std::string_view text);

// Input messages per one-second window.
inline constexpr int64_t kInputRate = 2000;
// Least time between two secure attention sequences.
inline constexpr Duration kSASSpacing = std::chrono::seconds(2);

class InputHandler {
 public:
  InputHandler(Injector& inj, Clock& clock);
  InputHandler(const InputHandler&) = delete;
  InputHandler& operator=(const InputHandler&) = delete;

  // One text message of an "input" channel. Every refusal is silent.
  void Handle(std::string_view text);
  // Releases every held key and button (a monitor change, view-only, the session's end).
  void ReleaseAll();
  // The session's last release: releases everything and closes the handler, so that a
  // message that passed the session's gate just before the end injects nothing.
  void Close();

  // Messages received (of at most 1024 bytes) and messages refused by the rate limit.
  uint64_t Got() const { return got_.load(std::memory_order_relaxed); }
  uint64_t Limited() const { return limited_.load(std::memory_order_relaxed); }

 private:
  void ReleaseAllLocked();

  std::atomic<uint64_t> got_{0};
  std::atomic<uint64_t> limited_{0};
  std::mutex mu_;  // held for the whole handling of one message and for a release
  Injector& inj_;
  Clock& clock_;
  std::set<ScanCode> keys_;  // keys held down
  bool buttons_[3] = {};     // 'l', 'r', 'm' held down
  BucketLimiter rate_;
  std::optional<MonoTime> lastSAS_;
  bool closed_ = false;
};

}  // namespace orvanta::agent
