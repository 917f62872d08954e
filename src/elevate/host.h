#pragma once
// What the elevated processes ask of Windows about themselves: their account, their
// session, their folder. Implemented in host_win.cpp; elsewhere every call fails.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::elevate {

inline constexpr std::string_view kDirPrefix = "Orvanta-verhoogd-";

// True when the current process token's user is LocalSystem (S-1-5-18); false on any
// failure.
bool IsSystem();
// True when the current process token is elevated.
bool IsElevated();
// The elevation folder of an id: Program Files joined with Orvanta-verhoogd-<id>.
Result<std::string> Dir(std::string_view id);
// The running executable's full path.
Result<std::string> ExecutablePath();
// True when the path's attributes cannot be read or name a reparse point.
bool isReparse(const std::string& path);
// The running executable lies directly in the elevation folder of id, and neither the
// folder nor the executable is a reparse point.
Error CheckRunningFrom(std::string_view id);
// The Terminal Services session of the current process.
Result<uint32_t> MySession();
// The account name (without the domain) of the user logged on to a session.
Result<std::string> SessionUser(uint32_t session);

}  // namespace orvanta::elevate
