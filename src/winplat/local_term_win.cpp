// LocalTerm on Win32: PowerShell in a pseudo console, its processes in a job object that
// kills them when the terminal is closed. The terminal's life cycle is ShellTerm's
// (local_term.cpp); here are the system calls under it.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "winplat/local_term.h"
#include "winplat/local_term_win.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

// The pseudo-console calls, looked up at run time so that a system without them fails
// the start instead of the program's load.
using HPCON_ = void*;
using CreatePCFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON_*);
using ResizePCFn = HRESULT(WINAPI*)(HPCON_, COORD);
using ClosePCFn = void(WINAPI*)(HPCON_);
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x20016;  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE

struct PCApi {
  CreatePCFn create = nullptr;
  ResizePCFn resize = nullptr;
  ClosePCFn close = nullptr;
};

const PCApi& pcApi() {
  static const PCApi api = [] {
    PCApi a;
    if (HMODULE k = GetModuleHandleW(L"kernel32.dll")) {
      a.create = reinterpret_cast<CreatePCFn>(reinterpret_cast<void*>(GetProcAddress(k, "CreatePseudoConsole")));
      a.resize = reinterpret_cast<ResizePCFn>(reinterpret_cast<void*>(GetProcAddress(k, "ResizePseudoConsole")));
      a.close = reinterpret_cast<ClosePCFn>(reinterpret_cast<void*>(GetProcAddress(k, "ClosePseudoConsole")));
    }
    return a;
  }();
  return api;
}

std::wstring W(std::string_view utf8) {
  const std::u16string s = Wstr(utf8);
  return std::wstring(s.begin(), s.end());
}

std::string env(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  if (n == 0 || n >= 1024) return "";
  return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

Error sysError(std::string_view what, DWORD code = GetLastError()) {
  return Error(std::string(what) + " mislukt (code " + std::to_string(code) + ")");
}

// The system side of one shell. Its handles are owned here; ShellTerm decides when each
// pipe and the pseudo console close.
class WinShell final : public ShellSystem {
 public:
  explicit WinShell(const ShellHandles& h) : h_(h) {}
  ~WinShell() override {
    if (h_.thread) CloseHandle(h_.thread);
    if (h_.proc) CloseHandle(h_.proc);
    if (h_.job) CloseHandle(h_.job);
  }

  void Terminate() override {
    // The job ends the shell and every program it started.
    if (h_.job) TerminateJobObject(h_.job, 1);
    TerminateProcess(h_.proc, 1);
  }
  void WaitExit() override { WaitForSingleObject(h_.proc, INFINITE); }
  std::expected<int32_t, uint32_t> ExitCode() override {
    DWORD c = 0;
    if (!GetExitCodeProcess(h_.proc, &c)) return std::unexpected(static_cast<uint32_t>(GetLastError()));
    return static_cast<int32_t>(c);
  }
  Error ResizeConsole(int cols, int rows) override {
    if (h_.pc == nullptr || pcApi().resize == nullptr) return Error("geen pseudoconsole");
    const HRESULT hr = pcApi().resize(h_.pc, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    return SUCCEEDED(hr) ? Error() : sysError("formaat wijzigen", static_cast<DWORD>(hr));
  }
  void CloseConsole() override {
    if (h_.pc != nullptr && pcApi().close != nullptr) pcApi().close(h_.pc);
  }
  Result<size_t> ReadOutput(std::span<uint8_t> buf) override {
    DWORD n = 0;
    if (!ReadFile(h_.out, buf.data(), static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20)), &n, nullptr)) {
      const DWORD err = GetLastError();
      if (n == 0 && err == ERROR_BROKEN_PIPE) return Fail(Error("einde van de uitvoer"));
      return Fail(sysError("term-out lezen", err));
    }
    return static_cast<size_t>(n);
  }
  Result<size_t> WriteInput(std::span<const uint8_t> data) override {
    DWORD n = 0;
    if (!WriteFile(h_.in, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return Fail(sysError("term-in schrijven"));
    }
    return static_cast<size_t>(n);
  }
  void Cancel(Pipe p) override { CancelIoEx(p == kInput ? h_.in : h_.out, nullptr); }
  void Close(Pipe p) override { CloseHandle(p == kInput ? h_.in : h_.out); }

 private:
  const ShellHandles h_;
};

class LocalTerm final : public agent::TermStarter {
 public:
  explicit LocalTerm(std::shared_ptr<agent::Writer> log) : log_(std::move(log)) {}

  Result<agent::StartedTerm> StartTerm(int cols, int rows) override {
    const PCApi& api = pcApi();
    if (api.create == nullptr || api.close == nullptr) return Fail(Error("geen pseudoconsole op dit systeem"));
    HANDLE inRead, inWrite, outRead, outWrite;
    if (!CreatePipe(&inRead, &inWrite, nullptr, 0)) return Fail(sysError("pijp maken"));
    if (!CreatePipe(&outRead, &outWrite, nullptr, 0)) {
      Error err = sysError("pijp maken");
      CloseHandle(inRead);
      CloseHandle(inWrite);
      return Fail(err);
    }
    auto closeAll = [&] {
      CloseHandle(inRead);
      CloseHandle(outWrite);
      CloseHandle(inWrite);
      CloseHandle(outRead);
    };
    HPCON_ pc = nullptr;
    HRESULT hr = api.create(COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)}, inRead, outWrite, 0, &pc);
    if (FAILED(hr)) {
      closeAll();
      return Fail(sysError("pseudoconsole maken", static_cast<DWORD>(hr)));
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      Error err = sysError("attributen");
      api.close(pc);
      closeAll();
      return Fail(err);
    }
    if (!UpdateProcThreadAttribute(attrs, 0, kPseudoConsoleAttribute, pc, sizeof(HPCON_), nullptr, nullptr)) {
      Error err = sysError("attributen");
      DeleteProcThreadAttributeList(attrs);
      api.close(pc);
      closeAll();
      return Fail(err);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.lpAttributeList = attrs;
    const std::string app = PowershellPath(env(L"SystemRoot"));
    std::wstring cmd = W(PowershellCommand(app));
    const std::wstring dir = W(ShellFolder(env(L"USERPROFILE"), app));
    // The job: every process of the shell ends when the job's last handle closes.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
      limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
    }
    PROCESS_INFORMATION pi{};
    const BOOL created = CreateProcessW(W(app).c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                                        nullptr, dir.c_str(), &si.StartupInfo, &pi);
    const DWORD createErr = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!created) {
      api.close(pc);
      CloseHandle(inWrite);
      CloseHandle(outRead);
      if (job) CloseHandle(job);
      return Fail(sysError("PowerShell starten", createErr));
    }
    if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
      // Without the job the shell still runs; its children then outlive a close.
      if (log_) log_->Write("opdrachtregel: taakobject niet toe te wijzen (code " + std::to_string(GetLastError()) + ")\n");
    }
    ResumeThread(pi.hThread);

    wchar_t user[256];
    DWORD n = 256;
    std::string userName;
    if (GetUserNameW(user, &n) && n > 0) userName = Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(user), n - 1));
    return agent::StartedTerm{NewShellTerm({pi.hProcess, pi.hThread, job, pc, inWrite, outRead}, log_), "PowerShell",
                              userName};
  }

 private:
  std::shared_ptr<agent::Writer> log_;
};

}  // namespace

std::unique_ptr<agent::Term> NewShellTerm(const ShellHandles& h, std::shared_ptr<agent::Writer> log) {
  return std::make_unique<ShellTerm>(std::make_shared<WinShell>(h), std::move(log));
}

std::shared_ptr<agent::TermStarter> NewLocalTerm(std::shared_ptr<agent::Writer> log) {
  return std::make_shared<LocalTerm>(std::move(log));
}

}  // namespace orvanta::winplat
