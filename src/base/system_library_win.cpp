/*
 * Searches only the system folder for dll and returns name's address, or nullptr on either
 * failure.
 */
#include <windows.h>

#include "base/system_library.h"

namespace orvanta {

void* SystemProc(const wchar_t* dll, const char* name) {
  HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}

}  // namespace orvanta
