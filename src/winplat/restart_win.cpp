// Restarting the computer, with a one-time start entry for the next logon.
#include <windows.h>

#include <string>

#include "winplat/native.h"
#include "winplat/platform.h"
#include "winplat/restart.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

// The key is opened under HKEY_CURRENT_USER, so the entry belongs to the user whose process writes
// it.
constexpr wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// The UTF-16 data is reinterpreted as wchar_t, which relies on wchar_t being 16 bits wide, as it
// is on Windows.
const wchar_t* w(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

class WinRestartSystem final : public RestartSystem {
 public:
  Result<std::string> ExecutablePath() override {
    // The buffer holds 32768 wide characters. GetModuleFileNameW returns the full buffer size when
    // it has to truncate, and the check below treats that as a failure, just like a return of 0.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return Fail(SystemError("GetModuleFileName", GetLastError()));
    // n excludes the terminating null, so only the path's characters are converted to UTF-8.
    return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
  }
  Error SetRunOnce(std::string_view name, std::string_view value) override {
    HKEY key = nullptr;
    // The key is created when it is missing and opened with set-value access only.
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return SystemError("RegCreateKeyEx", static_cast<unsigned long>(st));
    const std::u16string n = Wstr(name), v = Wstr(value);
    // The byte count includes the terminating null, as REG_SZ data expects; for example, a
    // 10-character value writes 22 bytes.
    st = RegSetValueExW(key, w(n), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * sizeof(char16_t)));
    // The key is closed before st is checked, so it is closed on the failure path as well.
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return SystemError("RegSetValueEx", static_cast<unsigned long>(st));
    return {};
  }
  void ClearRunOnce(std::string_view name) override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    const std::u16string n = Wstr(name);
    RegDeleteValueW(key, w(n));
    RegCloseKey(key);
  }
  Error EnablePrivilege() override { return EnableShutdownPrivilege(); }
  Error Reboot() override {
    // When the system seams name a restart folder, the call is written as a text line to
    // ExitWindowsEx.txt in that folder instead of being made. The machine then does not restart,
    // and only failing to create the file is reported.
    if (const std::string& folder = CurrentSystemSeams().restartFolder; !folder.empty()) {
      const std::u16string path = Wstr(folder + "\\ExitWindowsEx.txt");
      HANDLE f = CreateFileW(w(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (f == INVALID_HANDLE_VALUE) return SystemError("ExitWindowsEx", GetLastError());
      const std::string call = "ExitWindowsEx(EWX_REBOOT | EWX_FORCEIFHUNG, SHTDN_REASON_FLAG_PLANNED)\r\n";
      DWORD n = 0;
      WriteFile(f, call.data(), static_cast<DWORD>(call.size()), &n, nullptr);
      CloseHandle(f);
      return {};
    }
    // EWX_FORCEIFHUNG forces programs that stop responding to close; the reason is marked as
    // planned.
    if (!ExitWindowsEx(EWX_REBOOT | EWX_FORCEIFHUNG, SHTDN_REASON_FLAG_PLANNED))
      return SystemError("ExitWindowsEx", GetLastError());
    return {};
  }
};

}  // namespace

Error EnableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return SystemError("OpenProcessToken", GetLastError());
  TOKEN_PRIVILEGES tp{};
  if (!LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &tp.Privileges[0].Luid)) {
    // The error is read before CloseHandle, which could change the thread's last error.
    const DWORD err = GetLastError();
    CloseHandle(token);
    return SystemError("LookupPrivilegeValue", err);
  }
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const BOOL ok = AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  // AdjustTokenPrivileges can succeed and still set ERROR_NOT_ALL_ASSIGNED, so the last error is
  // captured right away and passed with the result to PrivilegeFailure.
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (std::optional<unsigned long> failed = PrivilegeFailure(ok != FALSE, err))
    return SystemError("AdjustTokenPrivileges", *failed);
  return {};
}

RestartSystem& NativeRestartSystem() {
  // A function-local static is built on the first call and initialised only once, even when the
  // first calls run concurrently; every caller gets the same object.
  static WinRestartSystem sys;
  return sys;
}

}  // namespace orvanta::winplat
