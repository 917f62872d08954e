/*
 * Runs Execute on its own thread against a recording Fake launcher and a FakeClock. Each test then
 * checks the exit, the reported states, the warnings and the order in which the launcher and the
 * agent were called. The Fake's mutex and condition variable let the test end the agent from
 * outside, the way a real process would end, while Close always ends it, as closing the job does.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "elevate/service.h"

namespace orvanta::elevate {
namespace {

using namespace std::chrono_literals;

// A launcher and agent that record what the run does to them, in order. The agent's
// Wait ends when the test ends the agent, or when Close ends the job; Terminate ends it
// only when it is not stubborn.
struct Fake : Launcher {
  // One lock covers the log, ended and code, because Agent::Wait runs on Execute's waiter thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  Error jobErr, launchErr;
  // A stubborn agent records Terminate but keeps running, so only Close lets Wait return.
  bool stubborn = false, ended = false;
  uint32_t code = 0;

  void note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  void end(uint32_t c) {
    {
      std::lock_guard lock(mu);
      ended = true;
      code = c;
    }
    cv.notify_all();
  }
  struct Agent : AgentProcess {
    Fake& f;
    explicit Agent(Fake& fake) : f(fake) {}
    // Blocks until end is called, and then returns the code given to end.
    uint32_t Wait() override {
      std::unique_lock lock(f.mu);
      f.cv.wait(lock, [&] { return f.ended; });
      return f.code;
    }
    void Terminate(uint32_t c) override {
      f.note("terminate " + std::to_string(c));
      if (!f.stubborn) f.end(c);
    }
    void Close() override {
      f.note("close");
      f.end(1);  // the job's end takes the agent with it
    }
  };
  Error KillJob() override {
    note("job");
    return jobErr;
  }
  Result<std::unique_ptr<AgentProcess>> Launch() override {
    note("launch");
    if (launchErr) return Fail(launchErr);
    return std::make_unique<Agent>(*this);
  }
  void ScheduleCleanup() override { note("cleanup"); }
};

struct ServiceRun {
  Fake fake;
  FakeClock clock;
  // The same queue capacity that the service context uses.
  std::shared_ptr<ServiceEvents> events = std::make_shared<ServiceEvents>(64);
  std::vector<ServiceState> states;
  std::vector<std::string> warnings;
  std::mutex mu;
  ServiceExit exit;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      exit = Execute(fake, clock, events,
                     [this](ServiceState s) {
                       std::lock_guard lock(mu);
                       states.push_back(s);
                     },
                     [this](const std::string& w) { warnings.push_back(w); });
    });
  }
  // Polls for up to 6000 × 10 ms, that is 60 s, until kStartPending and kRunning are both
  // reported; Execute starts its Timer only after kRunning.
  void waitRunning() {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(mu);
        if (states.size() >= 2) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "never running";
  }
  void finish() { thread.join(); }
};

using S = ServiceState;

TEST(Service, FailuresBeforeTheAgentRuns) {
  {
    ServiceRun r;
    r.fake.jobErr = Error("geen job");
    r.start();
    r.finish();
    EXPECT_TRUE(r.exit.specific);
    EXPECT_EQ(r.exit.code, kExitJob);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"job: geen job"});
    // A job failure stops the run before launch, but cleanup still runs and only kStartPending is
    // reported.
    EXPECT_EQ(r.fake.log, (std::vector<std::string>{"job", "cleanup"}));
    EXPECT_EQ(r.states, std::vector<S>{S::kStartPending});
  }
  {
    ServiceRun r;
    r.fake.launchErr = Error("geen token");
    r.start();
    r.finish();
    EXPECT_TRUE(r.exit.specific);
    EXPECT_EQ(r.exit.code, kExitLaunch);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"agent als SYSTEM starten: geen token"});
    EXPECT_EQ(r.fake.log, (std::vector<std::string>{"job", "launch", "cleanup"}));
  }
}

TEST(Service, TheAgentsEnd) {
  struct Case {
    uint32_t agentCode;
    ServiceExit want;
  } cases[] = {{0, {false, 0}}, {1, {true, kExitAgentFailed}}};
  for (const Case& c : cases) {
    ServiceRun r;
    r.start();
    r.waitRunning();
    r.fake.end(c.agentCode);
    r.finish();
    EXPECT_EQ(r.exit.specific, c.want.specific);
    EXPECT_EQ(r.exit.code, c.want.code);
    EXPECT_EQ(r.states, (std::vector<S>{S::kStartPending, S::kRunning, S::kStopPending}));
    EXPECT_EQ(r.fake.log, (std::vector<std::string>{"job", "launch", "close", "cleanup"}));
    EXPECT_TRUE(r.warnings.empty());
  }
}

TEST(Service, StopShutdownAndTimerEndTheAgent) {
  for (ServiceEvent e : {ServiceEvent::kStop, ServiceEvent::kShutdown, ServiceEvent::kTimer}) {
    ServiceRun r;
    // In the shutdown case Terminate does nothing, so the run can finish only because Close ends
    // the agent before the join.
    r.fake.stubborn = e == ServiceEvent::kShutdown;  // only the job's end takes it down
    r.start();
    r.waitRunning();
    // Both are queued ahead of the ending event: the interrogate adds one kRunning and kOther adds
    // none, which explains the extra kRunning in want.
    r.events->TryPush(ServiceEvent::kInterrogate);
    r.events->TryPush(ServiceEvent::kOther);
    if (e == ServiceEvent::kTimer) {
      // The timer must already be sleeping on the fake clock, or the advance could come before it
      // registers and never fire it.
      ASSERT_TRUE(r.clock.WaitForSleepers(1));
      // At 8 h − 1 s the limit is not reached yet, and the interrogate between the two advances
      // gives a second extra kRunning; the last second then fires the timer.
      r.clock.Advance(std::chrono::hours(8) - 1s);
      r.events->TryPush(ServiceEvent::kInterrogate);
      r.clock.Advance(1s);
    } else {
      r.events->TryPush(e);
    }
    r.finish();
    EXPECT_FALSE(r.exit.specific);
    EXPECT_EQ(r.exit.code, 0u);
    const std::vector<S> want = e == ServiceEvent::kTimer
                                    ? std::vector<S>{S::kStartPending, S::kRunning, S::kRunning, S::kRunning, S::kStopPending}
                                    : std::vector<S>{S::kStartPending, S::kRunning, S::kRunning, S::kStopPending};
    EXPECT_EQ(r.states, want);
    EXPECT_EQ(r.fake.log, (std::vector<std::string>{"job", "launch", "terminate 1", "close", "cleanup"}));
    EXPECT_EQ(r.warnings, e == ServiceEvent::kTimer
                              ? std::vector<std::string>{"maximale duur bereikt; agent als SYSTEM gestopt"}
                              : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvanta::elevate
