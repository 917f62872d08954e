/*
 * Provides the real clock over the system and steady clocks, a fake clock that tests move by hand,
 * a one-shot timer and a local-time conversion. FakeClock keeps its times, its sleeper count and a
 * multiset of pending deadlines under one mutex. One condition variable wakes both the sleepers
 * and the test helpers that wait, in real time, for sleepers or deadlines to appear or go. Timer
 * runs one thread that sleeps on the given clock and then races Stop through a shared atomic
 * state, so fn runs at most once.
 */
#include "base/clock.h"

#include <atomic>
#include <utility>

namespace orvanta {

namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + d;
    // The predicate is never true, so only the deadline or the token ends the wait, and wait_until
    // returns false either way; the stop check is what tells the two apart.
    return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }
};

// Made before main and so gone only after everything made later, at exit: threads that
// the exit still waits for (a connection that ends while it exits) keep their clock.
constinit RealClock real_clock;

}  // namespace

Clock& SystemClock() { return real_clock; }

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1000))) {}

WallTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const MonoTime deadline = mono_ + d;
  ++sleepers_;
  // Registering the deadline and then notifying lets WaitForSleepers and WaitForDeadline see this
  // sleeper. Keeping the iterator means only this entry is erased when two sleepers share a
  // deadline.
  const auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  // The predicate's value is returned, so this is false when the token ends the wait before
  // Advance reaches the deadline.
  const bool reached = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
  --sleepers_;
  deadlines_.erase(mine);
  cv_.notify_all();  // for WaitForNoDeadline
  return reached;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    mono_ += d;
    // Wall time moves together with monotonic time, truncated to the system clock's precision.
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Real time bounds this wait; the fake clock does not move here.
  std::condition_variable_any& cv = cv_;
  return cv.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

bool FakeClock::WaitForDeadline(MonoTime deadline, std::chrono::milliseconds limit) {
  return WaitForDeadline(deadline, 1, limit);
}

bool FakeClock::WaitForDeadline(MonoTime deadline, int sleepers, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::condition_variable_any& cv = cv_;
  return cv.wait_for(lock, limit, [&] { return std::cmp_greater_equal(deadlines_.count(deadline), sleepers); });
}

bool FakeClock::WaitForNoDeadline(MonoTime deadline, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::condition_variable_any& cv = cv_;
  return cv.wait_for(lock, limit, [&] { return !deadlines_.contains(deadline); });
}

Timer::Timer(Clock& clock, Duration d, std::function<void()> fn)
    : state_(std::make_shared<std::atomic<int>>(0)) {
  // The thread holds its own shared_ptr to the state, but clock is captured by reference and must
  // outlive the timer.
  thread_ = std::jthread([&clock, d, fn = std::move(fn), state = state_](std::stop_token stop) {
    if (!clock.SleepFor(d, stop)) return;
    int expected = 0;
    // This compare-exchange from 0 to 1 races Stop's exchange from 0 to 2, and only one of them
    // can succeed, so fn runs only when Stop has not won first.
    if (state->compare_exchange_strong(expected, 1)) fn();
  });
}

// After Stop, the jthread destructor requests stop again and joins, which is how a running fn is
// waited for.
Timer::~Timer() {
  Stop();
  thread_.request_stop();
}

bool Timer::Stop() {
  int expected = 0;
  const bool stopped = state_->compare_exchange_strong(expected, 2);
  thread_.request_stop();
  // True when this call stopped the timer or an earlier Stop already had; false once the state is
  // 1, meaning fn has started.
  return stopped || expected == 2;
}

std::tm LocalTime(WallTime t) {
  // to_time_t drops the fraction of a second. The reentrant functions for each platform fill a
  // local struct instead of shared static storage.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  return local;
}

}  // namespace orvanta
