/*
 * Enables the shutdown privilege in the process's own token: it opens the token, looks up the
 * privilege's identifier, turns on that one privilege and closes the handle on each path once the
 * token is open.
 */
#include "agent/session/shutdown_privilege.h"

#include <windows.h>

#include <string>

namespace orvanta::agent {
namespace {

Error LastError(const char* what) {
  return Error(std::string(what) + " (code " + std::to_string(GetLastError()) + ")");
}

}  // namespace

Error EnableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return LastError("procestoken openen mislukt");
  TOKEN_PRIVILEGES tp{};
  if (!LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &tp.Privileges[0].Luid)) {
    // The error is built before CloseHandle runs, so the code read from GetLastError belongs to
    // the failed lookup and is not overwritten by the close.
    Error err = LastError("recht om af te sluiten niet gevonden");
    CloseHandle(token);
    return err;
  }
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  Error err;
  if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) err = LastError("recht om af te sluiten niet gekregen");
  CloseHandle(token);
  return err;
}

}  // namespace orvanta::agent
