/*
 * Checks the mode, reads the executable path and writes it quoted as the RunOnce value, then
 * enables the privilege and reboots; if either of those last two steps fails, the entry is cleared
 * again so a failed restart leaves nothing to run at the next logon.
 */
#include "winplat/restart.h"

namespace orvanta::winplat {

Error RestartComputer(RestartSystem& sys, std::string_view mode) {
  if (mode != "normal") return Error("onbekende soort herstart");
  auto path = sys.ExecutablePath();
  if (!path) return path.error();
  if (Error err = sys.SetRunOnce(kRunOnceName, "\"" + *path + "\"")) return err;
  if (Error err = sys.EnablePrivilege()) {
    sys.ClearRunOnce(kRunOnceName);
    return err;
  }
  if (Error err = sys.Reboot()) {
    sys.ClearRunOnce(kRunOnceName);
    return err;
  }
  return {};
}

std::optional<unsigned long> PrivilegeFailure(bool adjusted, unsigned long last_error) {
  // Examples: (true, 0) gives none, (true, 1300) gives 1300 and (false, 5) gives 5.
  if (!adjusted || last_error == kNotAllAssigned) return last_error;
  return std::nullopt;
}

}  // namespace orvanta::winplat
