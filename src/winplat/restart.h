#pragma once
// Restarting the computer after leaving a one-time start entry for the next logon. The
// steps are portable; the system calls are behind RestartSystem.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::winplat {

class RestartSystem {
 public:
  virtual ~RestartSystem() = default;
  virtual Result<std::string> ExecutablePath() = 0;
  // Writes a text value under the current user's RunOnce key (created when missing).
  virtual Error SetRunOnce(std::string_view name, std::string_view value) = 0;
  // Removes the value; every failure is ignored.
  virtual void ClearRunOnce(std::string_view name) = 0;
  virtual Error EnablePrivilege() = 0;
  virtual Error Reboot() = 0;
};

inline constexpr char kRunOnceName[] = "Orvanta";

// Only the mode "normal" exists. The RunOnce value "Orvanta" holds the executable's path
// in double quotes; it is removed again when the restart does not start.
Error RestartComputer(RestartSystem& sys, std::string_view mode);

// The outcome of enabling a privilege, from AdjustTokenPrivileges's result and the
// error number it left: the system reports a privilege the token does not hold as
// success with ERROR_NOT_ALL_ASSIGNED (1300), which is a failure here. The error
// number of a failure, none on success.
std::optional<unsigned long> PrivilegeFailure(bool adjusted, unsigned long last_error);
inline constexpr unsigned long kNotAllAssigned = 1300;

RestartSystem& NativeRestartSystem();  // Windows only

}  // namespace orvanta::winplat
