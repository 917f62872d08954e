// "dienst": the one-shot service process. It checks that it runs as LocalSystem from its
// elevation folder, starts the LocalSystem agent in the user's session inside a
// kill-on-close job, and writes its failures as warning events.
#include <windows.h>

#include <cstdarg>
#include <memory>

#include "elevate/cmdline.h"
#include "elevate/elevate.h"
#include "elevate/host.h"
#include "elevate/modes.h"
#include "elevate/service.h"
#include "elevate/win.h"

namespace orvanta::elevate {

namespace {

// The event identifier that the warn lambda in runService passes to ReportEventW.
constexpr DWORD kEventWarning = 102;

// Holds three handles: process_ for Terminate, waitOn_ as the waiter's own duplicate, and job_,
// whose close ends everything in the job.
class WinAgent final : public AgentProcess {
 public:
  WinAgent(HANDLE process, HANDLE waitOn, HANDLE job) : process_(process), waitOn_(waitOn), job_(job) {}
  uint32_t Wait() override {
    // The waiter's own duplicate of the process handle: Close never takes it away.
    WaitForSingleObject(waitOn_.get(), INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(waitOn_.get(), &code);
    // The duplicate is released on the waiter thread itself, once its exit code has been read.
    waitOn_.reset();
    return code;
  }
  void Terminate(uint32_t code) override { TerminateProcess(process_.get(), code); }
  // The process handle closes first; closing the kill-on-close job then ends the agent and any
  // process it started.
  void Close() override {
    process_.reset();
    job_.reset();  // ends every process still in the job
  }

 private:
  win::Handle process_, waitOn_, job_;
};

class WinLauncher final : public Launcher {
 public:
  WinLauncher(std::string exe, std::string id, uint32_t session)
      : exe_(std::move(exe)), id_(std::move(id)), session_(session) {}

  // The job is stored in job_ only after kill-on-close is set, so Launch never uses a job without
  // that limit.
  Error KillJob() override {
    win::Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return win::LastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // Stops the build if the structure's size is not the 144 bytes this code expects.
    static_assert(sizeof info == 144);
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
      return win::LastError();
    job_ = std::move(job);
    return {};
  }

  // Copies this process's own token as a primary token, moves the copy into session_, and starts
  // SystemCommandLine with it, suspended and inside job_.
  Result<std::unique_ptr<AgentProcess>> Launch() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw))
      return Fail(Error::Wrap("eigen token", win::LastError()));
    win::Handle own(raw);
    if (!DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &raw))
      return Fail(Error::Wrap("token kopiëren", win::LastError()));
    win::Handle token(raw);
    DWORD session = session_;
    // Setting TokenSessionId on the copy makes the agent start in the user's session rather than
    // the service's own.
    if (!SetTokenInformation(token.get(), TokenSessionId, &session, sizeof session))
      return Fail(Error::Wrap("sessie " + std::to_string(session_) + " instellen", win::LastError()));
    Result<std::string> line = SystemCommandLine(exe_, id_);
    if (!line) return Fail(line.error());
    std::wstring cmd = win::Wide(*line);
    std::wstring folder = win::Wide(exe_);
    // The working folder is the executable's directory; with no separator, find_last_of gives npos
    // and substr keeps the whole string.
    folder = folder.substr(0, folder.find_last_of(L"\\/"));
    // lpDesktop takes a writable buffer, so this is an array and not a literal; it points at the
    // interactive desktop.
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    static_assert(sizeof si == 104);
    si.cb = sizeof si;
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    // CREATE_SUSPENDED means the agent runs no code until it has been placed in the job.
    if (!CreateProcessAsUserW(token.get(), nullptr, cmd.data(), nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr,
                              folder.c_str(), &si, &pi))
      return Fail(win::LastError());
    win::Handle process(pi.hProcess), thread(pi.hThread);
    if (!AssignProcessToJobObject(job_.get(), process.get())) {
      const Error err = win::LastError();
      // The suspended process is outside the job, so closing the job would not end it; it is
      // terminated here.
      TerminateProcess(process.get(), 1);
      return Fail(Error::Wrap("agent in job", err));
    }
    HANDLE dup = nullptr;
    // The waiter's duplicate carries only the rights to wait on the process and read its exit
    // code.
    if (!DuplicateHandle(GetCurrentProcess(), process.get(), GetCurrentProcess(), &dup, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                         FALSE, 0)) {
      const Error err = win::LastError();
      TerminateProcess(process.get(), 1);
      return Fail(err);
    }
    // The agent resumes only once it is in the job and the waiter's handle exists.
    ResumeThread(thread.get());
    // Ownership of the job moves into WinAgent, so the job ends when the agent is closed; the
    // thread handle is closed when this function returns.
    return std::unique_ptr<AgentProcess>(new WinAgent(process.release(), dup, job_.release()));
  }

  // A null destination with MOVEFILE_DELAY_UNTIL_REBOOT deletes the path at restart; the file is
  // queued before its folder, so the folder is empty by then.
  void ScheduleCleanup() override {
    const std::wstring exe = win::Wide(exe_);
    MoveFileExW(exe.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    MoveFileExW(exe.substr(0, exe.find_last_of(L"\\/")).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }

 private:
  std::string exe_, id_;
  uint32_t session_;
  win::Handle job_;
};

// What the service's main needs; the dispatcher passes no context.
struct ServiceContext {
  std::wstring name;
  std::string id, exe;
  uint32_t session = 0;
  std::function<void(const std::string&)> logf;
  SERVICE_STATUS_HANDLE status = nullptr;
  // The queue is shared between onControl on the dispatcher's thread and Execute in serviceMain.
  std::shared_ptr<ServiceEvents> events = std::make_shared<ServiceEvents>(64);
  DWORD checkpoint = 0;
};
// serviceMain and onControl receive no context from the dispatcher, so they reach the context
// through this pointer.
ServiceContext* g_service = nullptr;

void setStatus(DWORD state, DWORD accepts, DWORD win32Exit, DWORD specificExit) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepts;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specificExit;
  // Pending states get a rising checkpoint and a 10 s hint; for example start pending reports 1
  // and the later stop pending reports 2.
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++g_service->checkpoint : 0;
  st.dwWaitHint = pending ? 10'000 : 0;
  SetServiceStatus(g_service->status, &st);
}

// Codes other than stop, shutdown and interrogate become kOther; a refused push is not retried,
// and NO_ERROR is always returned.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  ServiceEvent e = ServiceEvent::kOther;
  switch (control) {
    case SERVICE_CONTROL_STOP: e = ServiceEvent::kStop; break;
    case SERVICE_CONTROL_SHUTDOWN: e = ServiceEvent::kShutdown; break;
    case SERVICE_CONTROL_INTERROGATE: e = ServiceEvent::kInterrogate; break;
    default: break;
  }
  g_service->events->TryPush(e);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  ServiceContext& s = *g_service;
  s.status = RegisterServiceCtrlHandlerExW(s.name.c_str(), onControl, nullptr);
  // Every setStatus call uses s.status, so without a handler the run cannot report and returns at
  // once.
  if (s.status == nullptr) return;
  WinLauncher launcher(s.exe, s.id, s.session);
  const ServiceExit exit = Execute(
      launcher, SystemClock(), s.events,
      [](ServiceState state) {
        switch (state) {
          case ServiceState::kStartPending: setStatus(SERVICE_START_PENDING, 0, NO_ERROR, 0); break;
          case ServiceState::kRunning:
            // Stop and shutdown are accepted only while the service is running.
            setStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, NO_ERROR, 0);
            break;
          case ServiceState::kStopPending: setStatus(SERVICE_STOP_PENDING, 0, NO_ERROR, 0); break;
        }
      },
      s.logf);
  // A specific exit is reported as ERROR_SERVICE_SPECIFIC_ERROR plus its code; otherwise exit.code
  // is used as the Win32 exit code.
  if (exit.specific) setStatus(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, exit.code);
  else setStatus(SERVICE_STOPPED, 0, exit.code, 0);
}

}  // namespace

// The account and folder are checked before the dispatcher starts, and StartServiceCtrlDispatcherW
// returns only after serviceMain has returned.
Error RunService(const std::string& id, uint32_t session, std::function<void(const std::string&)> logf) {
  if (!IsSystem()) return Error("de dienst draait niet als SYSTEM");
  if (Error err = CheckRunningFrom(id)) return err;
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  // Static, so the object that g_service points to stays valid for as long as the process runs.
  static ServiceContext context;
  context.name = win::Wide(std::string(kServicePrefix) + id);
  context.id = id;
  context.exe = *exe;
  context.session = session;
  context.logf = std::move(logf);
  g_service = &context;
  SERVICE_TABLE_ENTRYW table[] = {{context.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return win::LastError();
  return {};
}

int runService(std::span<const std::string> args) {
  Result<ModeArgs> parsed = ParseArgs(kModeService, args);
  // Invalid arguments give exit code 2, a failed run gives 1, and success gives 0.
  if (!parsed) return 2;
  HANDLE source = RegisterEventSourceW(nullptr, L"Orvanta");
  const auto warn = [source](const std::string& text) {
    // If the event source could not be registered, warnings are dropped.
    if (source == nullptr) return;
    const std::wstring w = win::Wide(std::string(kEventPrefix) + text);
    const wchar_t* strings[] = {w.c_str()};
    ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, kEventWarning, nullptr, 1, 0, strings, nullptr);
  };
  const Error err = RunService(parsed->id, parsed->session, warn);
  if (err) warn(err.text());
  if (source) DeregisterEventSource(source);
  return err ? 1 : 0;
}

}  // namespace orvanta::elevate
