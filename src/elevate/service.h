#pragma once
// The one-shot service's run, apart from Windows: it starts the LocalSystem agent through
// a launcher, reports its states, and ends the agent on a stop, a shutdown or after 8
// hours. The Win32 side (service_win.cpp) feeds it the service manager's requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"

namespace orvanta::elevate {

inline constexpr Duration kServiceLimit = std::chrono::hours(8);
inline constexpr std::string_view kServicePrefix = "OrvantaVerhoogd-";
inline constexpr std::string_view kEventPrefix = "Orvanta met beheerdersrechten: ";

// Service-specific exit codes: no job object, no agent started, the agent ended with an
// exit code other than 0.
inline constexpr uint32_t kExitJob = 1;
inline constexpr uint32_t kExitLaunch = 2;
inline constexpr uint32_t kExitAgentFailed = 3;

// The agent process, as the launcher hands it out.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // Waits without a limit for the process to end and returns its exit code. Runs on the
  // waiter thread, on a handle of its own, so closing the process handle never pulls a
  // handle from under it.
  virtual uint32_t Wait() = 0;
  virtual void Terminate(uint32_t code) = 0;
  // Closes the process handle, then the job (which ends whatever is left in it).
  virtual void Close() = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // The kill-on-close job object.
  virtual Error KillJob() = 0;
  // The LocalSystem agent in the user's session, inside the job.
  virtual Result<std::unique_ptr<AgentProcess>> Launch() = 0;
  // The copy and its folder are deleted at the next restart.
  virtual void ScheduleCleanup() = 0;
};

enum class ServiceState { kStartPending, kRunning, kStopPending };
// What reaches the run: the service manager's requests, the agent's end, the time limit.
enum class ServiceEvent { kStop, kShutdown, kInterrogate, kOther, kEnded, kTimer };
using ServiceEvents = BoundedQueue<ServiceEvent>;

struct ServiceExit {
  bool specific = false;  // the code is service-specific
  uint32_t code = 0;
};

// The control loop. The dispatcher pushes the manager's requests into events; report
// gives each state to the manager; logf writes one warning.
ServiceExit Execute(Launcher& launcher, Clock& clock, const std::shared_ptr<ServiceEvents>& events,
                    const std::function<void(ServiceState)>& report, const std::function<void(const std::string&)>& logf);

}  // namespace orvanta::elevate
