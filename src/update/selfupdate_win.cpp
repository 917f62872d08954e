// The update check's machine on Windows: the environment, the start of the held
// release, the offer box and the browser.
#include <windows.h>
#include <shellapi.h>

#include <system_error>
#include <vector>

#include "base/image_file.h"
#include "base/unicode.h"
#include "update/check.h"

namespace orvanta::update {

namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string u = Utf16FromUtf8(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string utf8(std::wstring_view w) { return Utf8FromUtf16(std::u16string(w.begin(), w.end())); }

Error lastError(std::string_view what) {
  const DWORD code = GetLastError();
  return Error(std::string(what) + ": " + std::system_category().message(static_cast<int>(code)) + " (code " +
               std::to_string(code) + ")");
}

bool startsWithFold(std::wstring_view entry, std::wstring_view prefix) {
  if (entry.size() < prefix.size()) return false;
  return CompareStringOrdinal(entry.data(), static_cast<int>(prefix.size()), prefix.data(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with name=value in place of any entry of that name.
std::vector<wchar_t> environmentWith(std::wstring_view name, std::wstring_view value) {
  std::vector<wchar_t> block;
  const std::wstring prefix = std::wstring(name) + L"=";
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0';) {
      const std::wstring_view entry(p);
      if (!startsWithFold(entry, prefix)) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
      }
      p += entry.size() + 1;
    }
    FreeEnvironmentStringsW(env);
  }
  block.insert(block.end(), prefix.begin(), prefix.end());
  block.insert(block.end(), value.begin(), value.end());
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

class WinProcess final : public Process {
 public:
  explicit WinProcess(HANDLE h) : h_(h) {}
  ~WinProcess() override { CloseHandle(h_); }
  std::optional<int> Exited() override {
    if (WaitForSingleObject(h_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    (void)GetExitCodeProcess(h_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE h_;
};

class WinEnvironment final : public Environment {
 public:
  std::string Variable(std::string_view name) override {
    const std::wstring n = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
      const DWORD got = GetEnvironmentVariableW(n.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (got == 0) return {};
      if (got < value.size()) return utf8(std::wstring_view(value.data(), got));
      value.resize(got);
    }
  }

  fs::path ExecutablePath() override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (got == 0) return {};
      if (got < path.size()) return fs::path(path.substr(0, got));
      if (path.size() >= 32768) return {};
      path.resize(path.size() * 2);
    }
  }

  Result<std::unique_ptr<Process>> Start(HeldFile& file, std::string_view version) override {
    return StartHeld(file, version, {});
  }

  bool Offer(std::string_view text) override {
    // Yes and No, information icon, in the foreground and on top.
    constexpr UINT kStyle = MB_YESNO | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST;
    static_assert(kStyle == 0x50044);
    return MessageBoxW(nullptr, wide(text).c_str(), L"Orvanta", kStyle) == IDYES;
  }

  bool Open(std::string_view url) override {
    const auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return r > 32;
  }
};

}  // namespace

Result<std::unique_ptr<Process>> StartHeld(HeldFile& file, std::string_view version,
                                           const std::function<void()>& before_create) {
  // The new agent holds its own file from its first line, which a held right to delete
  // would refuse it.
  if (Error err = file.ReadOnly()) return Fail(Error::Wrap("bestand vasthouden", err));
  const std::wstring path = file.Path().wstring();
  std::wstring command = L"\"" + path + L"\"";
  const std::wstring folder = file.Path().parent_path().wstring();
  std::vector<wchar_t> env = environmentWith(wide(kUpdatedVariable), wide(version));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (before_create) before_create();
  // The path is looked up again by CreateProcessW: the held file cannot be changed, but
  // the folders above it can be moved away and another file put at the path. What was
  // created is compared with what is held before it runs.
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, env.data(), folder.c_str(), &si, &pi)) {
    return Fail(lastError("CreateProcessW"));
  }
  Result<const void*> base = ProcessImageBase(pi.hProcess);
  Error err = base ? HeldIsImageOf(file.Native(), pi.hProcess, *base) : base.error();
  if (err) {
    err = Error::Wrap("gestart programma is niet het gecontroleerde bestand", err);
  } else if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    err = lastError("ResumeThread");
  }
  CloseHandle(pi.hThread);
  if (err) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    return Fail(err);
  }
  return std::make_unique<WinProcess>(pi.hProcess);
}

Environment& SystemEnvironment() {
  static WinEnvironment env;
  return env;
}

bool SystemSelfUpdate(std::stop_token stop, agent::UI& ui, const agent::Options& options, std::string_view base) {
  Settings settings;
  settings.Base = std::string(base);
  return SelfUpdate(stop, ui, options, SystemEnvironment(), settings);
}

}  // namespace orvanta::update
