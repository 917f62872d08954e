#pragma once
// The process-wide state of the Win32 side, shared by its files.

#include <memory>
#include <string>

#include "agent/capabilities.h"
#include "base/error.h"
#include "winplat/capture.h"
#include "winplat/monitors.h"

namespace orvanta::winplat {

// Makes the process per-monitor DPI aware (or system aware where that is all there is).
void InitDpi();
// The monitor table, enumerated by EnumDisplayMonitors.
MonitorTable& NativeMonitors();
// Opens desktop duplication (loaded from the system folder at run time) and GDI captures.
Opener& NativeOpener();
// The injection counters and the mapped size.
agent::InputStats NativeInputStats();
// Enables the shutdown privilege of this process's token; a privilege the token does
// not hold is an error ("AdjustTokenPrivileges: ...").
Error EnableShutdownPrivilege();
// An error from a system error number: "op: <the system's message>", or "op mislukt"
// for 0.
Error SystemError(const char* op, unsigned long code);
// Stand-ins for what a test system (Wine) cannot do, for the tests of the whole program:
// the privacy screen takes the system as able to keep a window out of capture and as
// confirming it (the calls are still made), and a restart writes the ExitWindowsEx call
// it would make into folder\ExitWindowsEx.txt instead of making it. Off by default; the
// program turns them on only when built with OV_E2E_SEAMS and ORVANTA_E2E_SEAMS names a
// folder.
struct SystemSeams {
  bool privacy = false;
  std::string restartFolder;  // empty: ExitWindowsEx is called
};
void SetSystemSeams(SystemSeams seams);
const SystemSeams& CurrentSystemSeams();
// Hides the privacy screen without waiting (the Esc hook's way).
void HidePrivacyScreen();
// Whether input is blocked with both hooks in place.
bool BlockHooksActive();
// Ends blocking exactly as a release of Esc on the local keyboard does; nothing when
// blocking is off. For tests: the hooks let the input a test can make pass.
void SimulateLocalEscape();

}  // namespace orvanta::winplat
