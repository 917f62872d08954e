// A stand-in for Windows PowerShell under Wine, which has none (test code, never shipped).
//
// Placed at the PowerShell path, it runs Wine's cmd.exe in the pseudo console it was
// started in and ends with cmd's exit code. It exists because Wine gives a program started
// in a pseudo console no standard handles to that console (Windows does): the stand-in
// opens CONIN$ and CONOUT$ itself and hands them to cmd.exe. A plain copy of cmd.exe at
// the path does not do: Wine runs its own PowerShell placeholder for any of its programs
// named powershell.exe, which prints nothing and ends with 0.
//
// Started as "<copy> slaap <file>" it is instead a program that runs until it is ended,
// for the tests of what a closed terminal ends: it leaves the console (whose close would
// end it as well), writes its process id into the file and sleeps.
#include <windows.h>

#include <string>
#include <string_view>

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring_view(argv[1]) == L"slaap") {
    FreeConsole();
    HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 123;
    const std::string pid = std::to_string(GetCurrentProcessId());
    DWORD n = 0;
    WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
    CloseHandle(f);
    Sleep(INFINITE);
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 120;
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 121;
  std::wstring app = std::wstring(sys) + L"\\cmd.exe";
  std::wstring cmd = L"cmd.exe /k prompt $P$G";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 122;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
