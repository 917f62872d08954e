/*
 * Runs one service lifetime without touching Win32: it creates the job, launches the agent, and
 * then blocks on the shared event queue until a stop, a shutdown, the time limit or the agent's
 * own end. A waiter thread turns the agent's exit into kEnded, and a Timer turns kServiceLimit
 * into kTimer, so every decision is made on the calling thread. Teardown keeps a fixed order: stop
 * the timer, close the agent and its job, join the waiter, and finally schedule the cleanup.
 */
#include "elevate/service.h"

#include <thread>

namespace orvanta::elevate {

ServiceExit Execute(Launcher& launcher, Clock& clock, const std::shared_ptr<ServiceEvents>& events,
                    const std::function<void(ServiceState)>& report, const std::function<void(const std::string&)>& logf) {
  report(ServiceState::kStartPending);
  // The destructor calls ScheduleCleanup on every return, including both early failures; on the
  // normal path it runs after waiter.join, because the waiter is destroyed first.
  struct Cleanup {
    Launcher& l;
    ~Cleanup() { l.ScheduleCleanup(); }
  } cleanup{launcher};

  if (Error err = launcher.KillJob()) {
    logf("job: " + err.text());
    return {true, kExitJob};
  }
  Result<std::unique_ptr<AgentProcess>> launched = launcher.Launch();
  if (!launched) {
    logf("agent als SYSTEM starten: " + launched.error().text());
    return {true, kExitLaunch};
  }
  AgentProcess& agent = **launched;
  // The code is shared with the waiter thread, which writes it before it pushes kEnded, so the
  // loop reads it only after that event.
  auto agentCode = std::make_shared<uint32_t>(0);
  // The waiter may outlive a stopped run only until the job is closed, which ends the
  // agent; it is joined after that, never before.
  std::thread waiter([&agent, events, agentCode] {
    *agentCode = agent.Wait();
    while (!events->TryPush(ServiceEvent::kEnded)) std::this_thread::yield();
  });
  report(ServiceState::kRunning);
  ServiceExit exit;
  {
    Timer timer(clock, kServiceLimit, [events] {
      while (!events->TryPush(ServiceEvent::kTimer)) std::this_thread::yield();
    });
    ServiceState state = ServiceState::kRunning;
    for (bool done = false; !done;) {
      // A default stop_token can never be asked to stop, so Pop waits for an event and *e is read
      // without a check.
      const std::optional<ServiceEvent> e = events->Pop(std::stop_token());
      switch (*e) {
        case ServiceEvent::kTimer:
          logf("maximale duur bereikt; agent als SYSTEM gestopt");
          [[fallthrough]];
        case ServiceEvent::kStop:
        case ServiceEvent::kShutdown:
          state = ServiceState::kStopPending;
          report(state);
          // A requested stop leaves exit at {false, 0}, whatever code the terminated agent
          // returns.
          agent.Terminate(1);
          done = true;
          break;
        case ServiceEvent::kEnded:
          state = ServiceState::kStopPending;
          report(state);
          // Only an agent that ends on its own with a nonzero code gives a service-specific exit:
          // code 1 gives {true, 3}, code 0 keeps {false, 0}.
          if (*agentCode != 0) exit = {true, kExitAgentFailed};
          done = true;
          break;
        // Any state change ends the loop, so the state repeated here is always kRunning.
        case ServiceEvent::kInterrogate:
          report(state);
          break;
        case ServiceEvent::kOther:
          break;
      }
    }
    timer.Stop();
  }
  // Close ends the job, which takes down an agent that survived Terminate; only then can Wait
  // return, so the join has to follow.
  agent.Close();
  waiter.join();
  return exit;
}

}  // namespace orvanta::elevate
