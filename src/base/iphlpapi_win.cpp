// GetAdaptersAddresses, the one function of a library that is not a KnownDLL that a static
// third-party library calls (usrsctp lists the interfaces' addresses with it). Defined
// here, it takes the place of the import and loads the function from the system folder
// (base/system_library.h says why). The link has no iphlpapi import library, so a second
// such function fails the link instead of slipping into the import table. The WebRTC
// stack and the wake-on-LAN sender call it too.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

extern "C" ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                            PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
  using Fn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
  static const Fn real = [] {
    HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "GetAdaptersAddresses")))
                        : nullptr;
  }();
  return real != nullptr ? real(family, flags, reserved, addresses, size) : ERROR_PROC_NOT_FOUND;
}
