// The Authenticode signer check through WinVerifyTrust. wintrust.dll and crypt32.dll are
// loaded from the system folder at first use; the signer is read from the verification's
// own state, so the name belongs to the signature that was checked.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstddef>
#include <mutex>

#include "update/authenticode.h"

namespace {

// The Windows SDK's WINTRUST_DATA since Windows 8: mingw-w64's header stops before its
// last member, pSignatureSettings, and so has 80 bytes on x64 where the SDK has 88.
struct TrustData {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};
static_assert(sizeof(TrustData) == 88);
static_assert(sizeof(WINTRUST_DATA) == 80);
static_assert(offsetof(TrustData, dwUIContext) == offsetof(WINTRUST_DATA, dwUIContext));
static_assert(offsetof(TrustData, hWVTStateData) == offsetof(WINTRUST_DATA, hWVTStateData));
static_assert(sizeof(WINTRUST_FILE_INFO) == 32);

using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
using ProvDataFn = CRYPT_PROVIDER_DATA*(WINAPI*)(HANDLE);
using ProvSignerFn = CRYPT_PROVIDER_SGNR*(WINAPI*)(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
using NameStringFn = DWORD(WINAPI*)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);

struct Functions {
  WinVerifyTrustFn verify = nullptr;
  ProvDataFn provData = nullptr;
  ProvSignerFn provSigner = nullptr;
  NameStringFn nameString = nullptr;
};

template <typename F>
bool find(HMODULE module, const char* name, F& out) {
  out = module != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
  return out != nullptr;
}

// The functions, looked up once all of them were found; a failed look-up is tried again
// at the next call.
const Functions* functions() {
  static std::mutex mu;
  static Functions found;
  static bool complete = false;
  std::lock_guard lock(mu);
  if (complete) return &found;
  HMODULE trust = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE crypt = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  Functions f;
  const bool all = find(trust, "WinVerifyTrust", f.verify) & find(trust, "WTHelperProvDataFromStateData", f.provData) &
                   find(trust, "WTHelperGetProvSignerFromChain", f.provSigner) &
                   find(crypt, "CertGetNameStringW", f.nameString);
  if (!all) {
    if (trust != nullptr) FreeLibrary(trust);
    if (crypt != nullptr) FreeLibrary(crypt);
    return nullptr;
  }
  found = f;
  complete = true;
  return &found;
}

}  // namespace

extern "C" int ov_verify_authenticode(const wchar_t* path, void* file, int32_t* trust_status, wchar_t* name,
                                      int32_t capacity) {
  if (name == nullptr || capacity < 1 || trust_status == nullptr) return kAuthenticodeBadArgument;
  name[0] = L'\0';
  const Functions* fn = functions();
  if (fn == nullptr) return kAuthenticodeNoLibrary;

  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path;
  info.hFile = file;
  TrustData data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // WINTRUST_ACTION_GENERIC_VERIFY_V2.
  GUID action = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};
  const LONG status = fn->verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  *trust_status = status;

  int result = kAuthenticodeRefused;
  if (status == 0) {
    CRYPT_PROVIDER_DATA* prov = fn->provData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = prov != nullptr ? fn->provSigner(prov, 0, FALSE, 0) : nullptr;
    if (prov == nullptr) {
      result = kAuthenticodeNoSignature;
    } else if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
               signer->pasCertChain[0].pCert == nullptr) {
      result = kAuthenticodeNoSigner;
    } else {
      fn->nameString(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                     static_cast<DWORD>(capacity));
      name[capacity - 1] = L'\0';
      result = kAuthenticodeTrusted;
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)fn->verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}
