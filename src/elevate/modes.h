#pragma once
// The elevation path's modes: the first command-line argument decides which of the
// program's roles a process plays. "verhoog" prepares the elevated copy and the one-shot
// service, "dienst" is that service, "systeem" is the agent as LocalSystem (the ordinary
// start-up with extra checks). One elevation id names the folder, the service and the
// arguments of one elevation.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::elevate {

inline constexpr std::string_view kModeElevate = "verhoog";
inline constexpr std::string_view kModeService = "dienst";
inline constexpr std::string_view kModeSystem = "systeem";

inline constexpr std::string_view kErrServiceArgs = "ongeldige argumenten voor de dienst";
inline constexpr std::string_view kErrSystemArgs = "ongeldige argumenten voor de agent als SYSTEM";
inline constexpr std::string_view kErrUnknownMode = "onbekende modus";
inline constexpr std::string_view kErrSession = "ongeldig sessienummer";

// Exactly 16 characters, each 0-9 or a-f.
bool ValidID(std::string_view text);
// A fresh id from 8 bytes of the secure random source, as lower-case hexadecimal.
Result<std::string> NewID();
// One session number: 1 to 5 decimal digits with a value in 1..65535.
Result<uint32_t> ParseSession(std::string_view text);

struct ModeArgs {
  std::string id;
  uint32_t session = 0;
};
// The arguments after the mode word: "dienst" id session, or "systeem" id.
Result<ModeArgs> ParseArgs(std::string_view mode, std::span<const std::string> args);

// The processes that the special modes run; each returns its exit code.
struct ModeRunners {
  std::function<int()> elevated;                                  // "verhoog"
  std::function<int(std::span<const std::string>)> service;       // "dienst", the arguments after it
};
// The whole argument list (element 0 is the program): the exit code when the first
// argument is "verhoog" or "dienst" (compared exactly), nullopt otherwise ("systeem"
// and every other word go to the ordinary start-up).
std::optional<int> RunSpecialMode(std::span<const std::string> args, const ModeRunners& run);

}  // namespace orvanta::elevate
