#include <cstdio>

#include "cmd/version.h"

namespace orvanta {
// Restricts DLL loading to the system folder on Windows; nothing elsewhere.
void RestrictDllSearch();
}  // namespace orvanta

#ifndef _WIN32
void orvanta::RestrictDllSearch() {}
#endif

int main() {
  orvanta::RestrictDllSearch();
  std::printf("Orvanta-agent %s\n", OV_VERSION_TEXT);
  return 0;
}
