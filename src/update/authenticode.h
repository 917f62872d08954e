#pragma once
// The Authenticode signer check of the Windows build: whether the signature embedded in
// a file is trusted, and who signed it. Defined in authenticode_win.cpp; Windows only.

#include <cstdint>

// Results of ov_verify_authenticode.
inline constexpr int kAuthenticodeTrusted = 0;
inline constexpr int kAuthenticodeRefused = 1;       // *trust_status holds WinVerifyTrust's result
inline constexpr int kAuthenticodeNoSignature = 2;   // no readable embedded signature
inline constexpr int kAuthenticodeNoSigner = 3;      // signer or its certificate unreadable
inline constexpr int kAuthenticodeNoLibrary = static_cast<int>(0x8007007E);  // HRESULT of ERROR_MOD_NOT_FOUND
inline constexpr int kAuthenticodeBadArgument = static_cast<int>(0x80070057);  // E_INVALIDARG

// Checks the file at path (zero-terminated UTF-16), read through file (a HANDLE opened
// without write sharing, so the file cannot change under the check) when file is not
// null. On kAuthenticodeTrusted, name (room for capacity units, at least 1) holds the
// signer's simple display name, cut to fit and zero-terminated; name[0] is 0 otherwise.
// A capacity below 1 or a missing name or status gives kAuthenticodeBadArgument and
// writes nothing.
extern "C" int ov_verify_authenticode(const wchar_t* path, void* file, int32_t* trust_status, wchar_t* name,
                                      int32_t capacity);
