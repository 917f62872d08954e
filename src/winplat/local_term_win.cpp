// LocalTerm on Win32: PowerShell in a pseudo console, its processes in a job object that
// kills them when the terminal is closed.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "winplat/local_term.h"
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

// Everything one shell holds; shared by the Term and its life-cycle worker.
struct Shell {
  HPCON_ pc = nullptr;
  // Read and written on the pump and the message thread while Close may clear them.
  std::atomic<HANDLE> in{INVALID_HANDLE_VALUE};   // "term-in": written
  std::atomic<HANDLE> out{INVALID_HANDLE_VALUE};  // "term-out": read
  HANDLE proc = nullptr;
  HANDLE thread = nullptr;
  HANDLE job = nullptr;
  std::shared_ptr<agent::Writer> log;
  std::once_flag closeOnce, pcOnce, waitOnce;
  int code = 0;

  int Wait() {
    std::call_once(waitOnce, [this] {
      WaitForSingleObject(proc, INFINITE);
      DWORD c = 0;
      if (GetExitCodeProcess(proc, &c)) {
        code = static_cast<int32_t>(c);
      } else {
        // Reported as a failure, never as a clean end.
        code = -1;
        if (log) log->Write("opdrachtregel: afsluitcode niet te lezen (code " + std::to_string(GetLastError()) + ")\n");
      }
    });
    return code;
  }
  void ClosePC() {
    std::call_once(pcOnce, [this] {
      if (pc != nullptr && pcApi().close != nullptr) pcApi().close(pc);
    });
  }
  ~Shell() {
    if (thread) CloseHandle(thread);
    if (proc) CloseHandle(proc);
    if (job) CloseHandle(job);
  }
};

class ConTerm final : public agent::Term {
 public:
  explicit ConTerm(std::shared_ptr<Shell> s) : s_(std::move(s)) {}
  ~ConTerm() override { (void)Close(); }

  Error Close() override {
    std::call_once(s_->closeOnce, [this] {
      Shell& s = *s_;
      // The job ends the shell and every program it started.
      if (s.job) TerminateJobObject(s.job, 1);
      TerminateProcess(s.proc, 1);
      CloseHandle(s.in.exchange(INVALID_HANDLE_VALUE));
      s.Wait();
      // The pseudo console may wait for its output to be read: closed on a worker of its
      // own while the output pipe closes at once.
      std::thread([keep = s_] { keep->ClosePC(); }).detach();
      const HANDLE out = s.out.exchange(INVALID_HANDLE_VALUE);
      CancelIoEx(out, nullptr);
      CloseHandle(out);
    });
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    DWORD n = 0;
    if (!ReadFile(s_->out, buf.data(), static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20)), &n, nullptr)) {
      const DWORD err = GetLastError();
      if (n == 0 && err == ERROR_BROKEN_PIPE) return Fail(Error("einde van de uitvoer"));
      return Fail(sysError("term-out lezen", err));
    }
    return static_cast<size_t>(n);
  }

  Error Resize(int cols, int rows) override {
    if (pcApi().resize == nullptr) return Error("geen pseudoconsole");
    const HRESULT hr = pcApi().resize(s_->pc, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
    return SUCCEEDED(hr) ? Error() : sysError("formaat wijzigen", static_cast<DWORD>(hr));
  }

  int Wait() override { return s_->Wait(); }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    DWORD n = 0;
    if (!WriteFile(s_->in, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return Fail(sysError("term-in schrijven"));
    }
    return static_cast<size_t>(n);
  }

 private:
  std::shared_ptr<Shell> s_;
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
    auto s = std::make_shared<Shell>();
    s->log = log_;
    s->in = inWrite;
    s->out = outRead;
    auto closeAll = [&] {
      CloseHandle(inRead);
      CloseHandle(outWrite);
      CloseHandle(inWrite);
      CloseHandle(outRead);
      s->in = INVALID_HANDLE_VALUE;
      s->out = INVALID_HANDLE_VALUE;
    };
    HRESULT hr = api.create(COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)}, inRead, outWrite, 0, &s->pc);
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
      s->ClosePC();
      closeAll();
      return Fail(err);
    }
    if (!UpdateProcThreadAttribute(attrs, 0, kPseudoConsoleAttribute, s->pc, sizeof(HPCON_), nullptr, nullptr)) {
      Error err = sysError("attributen");
      DeleteProcThreadAttributeList(attrs);
      s->ClosePC();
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
    s->job = CreateJobObjectW(nullptr, nullptr);
    if (s->job) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
      limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(s->job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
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
      s->ClosePC();
      CloseHandle(inWrite);
      CloseHandle(outRead);
      s->in = INVALID_HANDLE_VALUE;
      s->out = INVALID_HANDLE_VALUE;
      return Fail(sysError("PowerShell starten", createErr));
    }
    s->proc = pi.hProcess;
    s->thread = pi.hThread;
    if (s->job && !AssignProcessToJobObject(s->job, pi.hProcess)) {
      // Without the job the shell still runs; its children then outlive a close.
      if (log_) log_->Write("opdrachtregel: taakobject niet toe te wijzen (code " + std::to_string(GetLastError()) + ")\n");
    }
    ResumeThread(pi.hThread);
    // The life-cycle worker: when the shell ends by itself, its pseudo console closes so
    // that the output pipe ends.
    std::thread([s] {
      s->Wait();
      s->ClosePC();
    }).detach();

    wchar_t user[256];
    DWORD n = 256;
    std::string userName;
    if (GetUserNameW(user, &n) && n > 0) userName = Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(user), n - 1));
    return agent::StartedTerm{std::make_unique<ConTerm>(s), "PowerShell", userName};
  }

 private:
  std::shared_ptr<agent::Writer> log_;
};

}  // namespace

std::shared_ptr<agent::TermStarter> NewLocalTerm(std::shared_ptr<agent::Writer> log) {
  return std::make_shared<LocalTerm>(std::move(log));
}

}  // namespace orvanta::winplat
