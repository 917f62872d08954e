// The elevation request: the program started as "verhoog" through the UAC prompt.
#include <windows.h>
#include <shellapi.h>

#include "elevate/button.h"
#include "elevate/elevate.h"
#include "elevate/host.h"
#include "base/system_library.h"
#include "elevate/win.h"

namespace orvanta::elevate {

Error RequestFor(const std::string& executable, Duration timeout) {
  wchar_t sysdir[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(sysdir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return win::LastError();
  using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
  static const ShellExecuteExFn shellExecuteEx =
      SystemFunction<ShellExecuteExFn>(L"shell32.dll", "ShellExecuteExW");
  if (shellExecuteEx == nullptr) return Error::Wrap("verhoogd starten", win::LastError());

  const std::wstring file = win::Wide(executable);
  SHELLEXECUTEINFOW info{};
  static_assert(sizeof info == 112);
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = L"verhoog";
  info.lpDirectory = sysdir;
  info.nShow = SW_HIDE;
  if (!shellExecuteEx(&info)) {
    const DWORD code = GetLastError();
    if (code == ERROR_CANCELLED) return ErrUACCancelled();
    return Error::Wrap("verhoogd starten", win::SystemError(code));
  }
  if (info.hProcess == nullptr) return Error("verhoogd proces onbekend");
  win::Handle process(info.hProcess);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  const DWORD wait = WaitForSingleObject(process.get(), static_cast<DWORD>(ms > 0xFFFFFFFELL ? 0xFFFFFFFE : ms));
  if (wait != WAIT_OBJECT_0) return Error("het verhoogde proces reageert niet");
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return win::LastError();
  if (code != 0) return Error("beheerdersrechten niet gelukt (code " + std::to_string(code) + ")");
  return {};
}

Error Request(Duration timeout) {
  // The prompt starts whatever stands at the program's path: only the held file, which
  // is the running program and cannot be renamed, may stand there.
  if (Error err = HoldOwnExecutable()) return Error::Wrap("niet gevraagd", err, kNotHeld);
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  // COM for the shell's verbs, on this thread only; the button's worker runs nothing else.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  Error err = RequestFor(*exe, timeout);
  if (SUCCEEDED(hr)) CoUninitialize();
  return err;
}

}  // namespace orvanta::elevate
