// Whether the process runs as LocalSystem. Alone in its file: the elevation test program
// links a stand-in object in its place (account_wine_test.cpp), since Wine runs every
// service as the Wine user; the shipped program links only this one.
#include <windows.h>

#include <string>

#include "elevate/host.h"
#include "elevate/win.h"

namespace orvanta::elevate {

bool IsSystem() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::string buf(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  return IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
}

}  // namespace orvanta::elevate
