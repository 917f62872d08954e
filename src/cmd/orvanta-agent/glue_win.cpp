// The Windows glue of the start-up.
#include <windows.h>

#include <string>

#include "cmd/orvanta-agent/glue.h"

namespace orvanta {

// DLLs loaded afterwards by name are searched for only in the system folder.
void RestrictDllSearch() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

namespace startup {

namespace {

std::string utf8(const wchar_t* w, int n) {
  if (n <= 0) return {};
  // The first call only measures the UTF-8 size. Because n is explicit, no terminating zero is
  // converted.
  const int size = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), size, nullptr, nullptr);
  return out;
}

// StopOnSignals sets this once; the console handler reads it on a thread the system starts.
std::stop_source* g_stop = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
  if (g_stop != nullptr) g_stop->request_stop();
  // Returning TRUE marks the event as handled, so the default handler, which ends the process, is
  // not run.
  return TRUE;
}

}  // namespace

std::string hostname() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) return "onbekend";
  return utf8(buf, static_cast<int>(n));
}

std::string username() {
  wchar_t buf[257];
  DWORD n = 257;
  // The count GetUserNameW returns includes the terminating zero, hence n - 1, and n <= 1 rejects
  // an empty name.
  if (!GetUserNameW(buf, &n) || n <= 1) return "onbekend";
  std::string name = utf8(buf, static_cast<int>(n - 1));
  const size_t sep = name.find_last_of('\\');
  return sep == std::string::npos ? name : name.substr(sep + 1);
}

std::string osVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  // A failed lookup or call reports "Windows 0.0.0" rather than "onbekend".
  if (fn == nullptr || fn(&v) != 0) return "Windows 0.0.0";
  return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
         std::to_string(v.dwBuildNumber);
}

std::string executablePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A length equal to the buffer size means the path was truncated, so it is rejected.
  if (n == 0 || n >= buf.size()) return {};
  return utf8(buf.data(), static_cast<int>(n));
}

void StopOnSignals(std::stop_source stop) {
  // The heap copy is never freed, so the handler can still reach it late in process exit.
  g_stop = new std::stop_source(stop);  // lives for the whole process
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace startup
}  // namespace orvanta
