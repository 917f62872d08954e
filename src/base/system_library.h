#pragma once
// Windows libraries that are not KnownDLLs are never imported at load time: for those the
// loader looks in the executable's own folder first, and an elevated copy of the program
// may run from a folder that the user can write to (the downloads folder), where any DLL
// of that name would run with the program's rights. They are loaded here, when first
// needed, from the system folder alone. scripts/check-imports keeps the import table to
// KnownDLLs.

#ifdef _WIN32

namespace orvanta {

// The address of the function `name` of the library `dll` in the system folder; the
// library stays loaded for the life of the process. nullptr when the library or the
// function is missing (GetLastError says why).
void* SystemProc(const wchar_t* dll, const char* name);

// SystemProc as a typed function pointer, for example
//   static const auto open = SystemFunction<decltype(&CertOpenSystemStoreW)>(L"crypt32.dll", "CertOpenSystemStoreW");
template <typename Fn>
Fn SystemFunction(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn>(SystemProc(dll, name));
}

}  // namespace orvanta

#endif  // _WIN32
