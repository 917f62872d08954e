// The start-up's entry points of the elevation path on Windows: the command line, the
// special modes, and the LocalSystem agent's readiness.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include "elevate/elevate.h"
#include "elevate/modes.h"
#include "elevate/ready.h"
#include "elevate/win.h"

namespace orvanta::elevate {

// CommandLineToArgvW returns one block freed with LocalFree; on failure the result is an empty
// vector.
std::vector<std::string> CommandLineArgs() {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (argv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(win::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::optional<int> SpecialMode() {
  return RunSpecialMode(CommandLineArgs(), ModeRunners{runElevated, runService});
}

std::wstring ReadyEventName(std::string_view id) {
  return L"Global\\OrvantaVerhoogd-" + win::Wide(id) + L"-gereed";
}

Result<ReadyEvent> ReadyEvent::Create(std::string_view id) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A protected DACL that grants full access to SYSTEM and the built-in Administrators only.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &sd,
                                                            nullptr))
    return Fail(Error::Wrap("gereedmelding", win::LastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Manual reset, initially unset: once set it stays set, so a waiter that starts late still sees
  // it.
  HANDLE h = CreateEventW(&sa, TRUE, FALSE, ReadyEventName(id).c_str());
  // Read at once, because LocalFree below may change the last error.
  const DWORD code = GetLastError();
  LocalFree(sd);
  if (h == nullptr) return Fail(Error::Wrap("gereedmelding", win::SystemError(code)));
  ReadyEvent e;
  e.h_ = win::Handle(h);
  // An existing event keeps its own security, and the attributes above do not apply to it, so it
  // is refused instead of shared.
  if (code == ERROR_ALREADY_EXISTS) return Fail(Error("gereedmelding: bestaat al"));
  return e;
}

void SignalReady(std::span<const std::string> args) {
  Result<ModeArgs> a = ParseArgs(kModeSystem, args);
  if (!a) return;
  // Asks only for the right to set the event; if no waiter made it, the open fails and nothing is
  // signalled.
  win::Handle h(OpenEventW(EVENT_MODIFY_STATE, FALSE, ReadyEventName(a->id).c_str()));
  if (h) SetEvent(h.get());
}

}  // namespace orvanta::elevate
