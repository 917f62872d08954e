// Monitors and DPI awareness.
#include <windows.h>

#include "winplat/native.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

// EnumDisplayMonitors calls this once per monitor, with the output vector as param. Returning
// FALSE stops the enumeration once kMaxMonitors entries are held. A monitor whose info cannot be
// read is skipped, and the enumeration continues.
BOOL CALLBACK onMonitor(HMONITOR h, HDC, LPRECT, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<MonitorEntry>*>(param);
  if (out->size() >= size_t(kMaxMonitors)) return FALSE;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;  // 40: the plain monitor info
  if (!GetMonitorInfoW(h, &mi)) return TRUE;
  // Each entry holds the handle as an integer, the monitor rectangle's four edges and whether it
  // is the primary monitor.
  out->push_back({reinterpret_cast<intptr_t>(h), int(mi.rcMonitor.left), int(mi.rcMonitor.top),
                  int(mi.rcMonitor.right), int(mi.rcMonitor.bottom), (mi.dwFlags & MONITORINFOF_PRIMARY) != 0});
  return TRUE;
}

std::vector<MonitorEntry> enumerate() {
  std::vector<MonitorEntry> out;
  // A null DC and a null clip rectangle enumerate every monitor of the virtual screen.
  EnumDisplayMonitors(nullptr, nullptr, onMonitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace

void InitDpi() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  // The function is looked up at run time because older Windows versions lack it; when it is
  // absent, the process falls back to system-wide DPI awareness.
  auto fn = user32 ? reinterpret_cast<SetContextFn>(
                         reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                   : nullptr;
  if (fn != nullptr) {
    fn(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));  // per monitor, version 2
  } else {
    SetProcessDPIAware();
  }
}

MonitorTable& NativeMonitors() {
  static MonitorTable* table = new MonitorTable(enumerate);  // lives for the process
  return *table;
}

Error SystemError(const char* op, unsigned long code) {
  // A code of 0 produces "<op> mislukt" without asking the system for a message.
  if (code == 0) return Error(std::string(op) + " mislukt");
  wchar_t* msg = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates msg, which must be released with
  // LocalFree; IGNORE_INSERTS leaves placeholders such as %1 unexpanded.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) {
    text = Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(msg), n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (msg != nullptr) LocalFree(msg);
  // When the system has no message for the code, the text falls back to the number itself.
  if (text.empty()) text = "systeemfout " + std::to_string(code);
  return Error(std::string(op) + ": " + text);
}

}  // namespace orvanta::winplat
