// A newer release as the update check's tests serve it: it says who it is and what
// ORVANTA_BIJGEWERKT holds, on standard output and in the file that
// ORVANTA_TEST_RELEASE_OUT names, then stays running for ORVANTA_TEST_RELEASE_LIFE
// milliseconds (10 s unless given) so that the agent that started it sees it run. With
// ORVANTA_TEST_RELEASE_HOLD set it first holds its own file as the program does and says
// whether that worked, and its process id. Test code only, never shipped.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/image_file.h"

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t cwd[MAX_PATH];
  const DWORD c = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string line = "nieuwe versie: " + utf8(std::wstring(self, n)) + "\nmap: " + utf8(std::wstring(cwd, c)) +
                     "\nORVANTA_BIJGEWERKT=" + utf8(variable(L"ORVANTA_BIJGEWERKT")) + "\n";
  if (!variable(L"ORVANTA_TEST_RELEASE_HOLD").empty()) {
    const orvanta::Error held = orvanta::HoldOwnImage();
    line += "vastgehouden: " + (held ? held.text() : std::string("ja")) + "\nproces: " +
            std::to_string(GetCurrentProcessId()) + "\n";
  }
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  const std::wstring out = variable(L"ORVANTA_TEST_RELEASE_OUT");
  if (!out.empty()) {
    if (FILE* f = _wfopen(out.c_str(), L"wb")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  const std::wstring life = variable(L"ORVANTA_TEST_RELEASE_LIFE");
  Sleep(life.empty() ? 10000 : static_cast<DWORD>(std::wcstoul(life.c_str(), nullptr, 10)));
  return 0;
}
