/*
 * Checks and makes the 16-hex-digit elevation ids, parses the words after a mode word, and hands
 * the special modes to caller-supplied runners. ParseArgs builds on ValidID and ParseSession,
 * while RunSpecialMode checks only the mode word and passes the rest on.
 */
#include "elevate/modes.h"

#include <array>

#include "crypto/crypto.h"

namespace orvanta::elevate {

bool ValidID(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> NewID() {
  std::array<uint8_t, 8> raw{};
  if (!crypto::RandomBytes(raw)) return Fail("geen willekeurige bytes van het systeem");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

Result<uint32_t> ParseSession(std::string_view text) {
  // Five digits at most keep v below 100000, so the loop cannot overflow; leading zeros count
  // toward the five, so 00042 gives 42 but 000001 fails.
  if (text.empty() || text.size() > 5) return Fail(std::string(kErrSession));
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(std::string(kErrSession));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return Fail(std::string(kErrSession));
  return v;
}

Result<ModeArgs> ParseArgs(std::string_view mode, std::span<const std::string> args) {
  if (mode == kModeService) {
    if (args.size() != 2 || !ValidID(args[0])) return Fail(std::string(kErrServiceArgs));
    Result<uint32_t> session = ParseSession(args[1]);
    if (!session) return Fail(session.error());
    return ModeArgs{args[0], *session};
  }
  if (mode == kModeSystem) {
    if (args.size() != 1 || !ValidID(args[0])) return Fail(std::string(kErrSystemArgs));
    return ModeArgs{args[0], 0};
  }
  return Fail(std::string(kErrUnknownMode));
}

std::optional<int> RunSpecialMode(std::span<const std::string> args, const ModeRunners& run) {
  if (args.size() < 2) return std::nullopt;
  // subspan(2) drops the program and the mode word; with no service runner the exit code is 2.
  if (args[1] == kModeService) return run.service ? run.service(args.subspan(2)) : 2;
  // Words after verhoog are ignored; with no runner the exit code is 1.
  if (args[1] == kModeElevate) return run.elevated ? run.elevated() : 1;
  return std::nullopt;
}

}  // namespace orvanta::elevate
