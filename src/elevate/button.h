#pragma once
// The elevation button of the user agent's window: each click asks Windows, through the
// UAC prompt, to start the program elevated as "verhoog" and waits for its exit code.

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "agent/platform.h"
#include "agent/text_log.h"
#include "base/clock.h"
#include "base/error.h"

namespace orvanta::elevate {

inline constexpr Sentinel kUACCancelled{"uac-cancelled"};
// The user declined the consent prompt.
Error ErrUACCancelled();
// The program holds no file of its own (HoldOwnExecutable failed), so it does not ask for
// what stands at its path.
inline constexpr Sentinel kNotHeld{"not-held"};

inline constexpr Duration kRequestLimit = std::chrono::seconds(180);

inline constexpr std::string_view kStatusAsking = "Beheerdersrechten vragen… Klik op Ja in het venster van Windows.";
inline constexpr std::string_view kStatusGranted = "Orvanta start opnieuw met beheerdersrechten…";
inline constexpr std::string_view kLineGranted = "Beheerdersrechten gegeven; de agent als SYSTEM neemt het over.\n";
inline constexpr std::string_view kStatusDeclined =
    "Geen beheerdersrechten gegeven. KESTAMIR kan wel meekijken, maar niet bij vragen van Windows (UAC).";
inline constexpr std::string_view kStatusFailed = "Beheerdersrechten geven is niet gelukt.";
inline constexpr std::string_view kStatusNotHeld =
    "Beheerdersrechten vragen kan niet, omdat Orvanta zijn eigen programmabestand niet vasthoudt. Start Orvanta "
    "opnieuw.";

// One elevation attempt with a time limit; no error when the preparing process ended
// with exit code 0 in time.
using RequestFn = std::function<Error(Duration)>;
// Shows a status text where the user sees it (the window's status line, and the session
// bar during a session).
using StatusFn = std::function<void(std::string_view)>;

// Starts the click worker: it waits for a click or for stop, runs one attempt per click
// and reports it; on success it calls cancel (which ends the program) and ends. The
// worker is detached: an attempt can block for 180 s, and the program's end never waits
// for it. Clicks must outlive the process (the platform's signal does).
void StartButton(std::stop_token stop, agent::Request* clicks, StatusFn status, std::shared_ptr<agent::Writer> out,
                 std::function<void()> cancel, RequestFn request);

}  // namespace orvanta::elevate
