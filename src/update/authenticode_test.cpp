// The Authenticode check under Wine. Wine accepts a signature by an untrusted
// self-signed certificate (Windows refuses it: CERT_E_UNTRUSTEDROOT), so chain trust is
// not shown here; the call, its refusals and their mapping are.
#include "update/authenticode.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

#ifdef OV_AUTHENTICODE_FILES
std::wstring File(const char* name) {
  const std::string path = std::string(OV_AUTHENTICODE_FILES) + "/" + name;
  return std::wstring(path.begin(), path.end());
}

TEST(Authenticode, MapsWinVerifyTrust) {
  struct Case {
    const char* file;
    int result;
    uint32_t status;
  };
  const Case cases[] = {
      {"signed.exe", kAuthenticodeTrusted, 0},
      {"unsigned.exe", kAuthenticodeRefused, 0x800B0100},  // TRUST_E_NOSIGNATURE
      {"tampered.exe", kAuthenticodeRefused, 0x80096010},  // TRUST_E_BAD_DIGEST
      {"plain.txt", kAuthenticodeRefused, 0x800B0003},     // TRUST_E_SUBJECT_FORM_UNKNOWN
      {"ontbreekt.exe", kAuthenticodeRefused, 2},          // ERROR_FILE_NOT_FOUND
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int32_t status = -1;
    wchar_t name[64] = L"x";
    EXPECT_EQ(ov_verify_authenticode(File(c.file).c_str(), nullptr, &status, name, 64), c.result);
    EXPECT_EQ(static_cast<uint32_t>(status), c.status);
    EXPECT_EQ(std::wstring(name), c.result == kAuthenticodeTrusted ? L"KESTAMIR Testrelease" : L"");
  }
}

TEST(Authenticode, ReadsThroughTheHeldHandleAndCutsTheName) {
  // Opened as the fetcher holds a release: reading and deleting, sharing reading only.
  const std::wstring path = File("signed.exe");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int32_t status = -1;
  wchar_t name[5] = L"xxxx";
  EXPECT_EQ(ov_verify_authenticode(path.c_str(), h, &status, name, 5), kAuthenticodeTrusted);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::wstring(name), L"KEST");
  CloseHandle(h);
}
#endif

TEST(Authenticode, RefusesARoomlessName) {
  int32_t status = 12345;
  wchar_t name[1] = {L'z'};
  EXPECT_EQ(ov_verify_authenticode(L"C:\\windows\\notepad.exe", nullptr, &status, name, 0), kAuthenticodeBadArgument);
  EXPECT_EQ(name[0], L'z');
  EXPECT_EQ(status, 12345);
  EXPECT_EQ(ov_verify_authenticode(L"C:\\windows\\notepad.exe", nullptr, &status, nullptr, 10),
            kAuthenticodeBadArgument);
}

}  // namespace
