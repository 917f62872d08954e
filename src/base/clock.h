#pragma once
// Time for every timer, sleep and time-out, injectable so that tests can drive it.

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <set>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orvanta {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A wait without a time limit of its own: long enough never to end, short enough that
// a clock can add it to its present time.
inline constexpr Duration kNoLimit = std::chrono::hours(24 * 365 * 50);

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (may step).
  virtual WallTime Now() = 0;
  // Monotonic time for ages and time-outs.
  virtual MonoTime Monotonic() = 0;
  // Waits for d on this clock. Returns false when the stop token fired first.
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
};

// The process's real clock.
Clock& SystemClock();

// The local date and time of t.
std::tm LocalTime(WallTime t);

// A clock that moves only when told. Sleepers wake when Advance passes their deadline
// or their stop token fires.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() override;
  MonoTime Monotonic() override;
  bool SleepFor(Duration d, std::stop_token stop) override;

  void Advance(Duration d);
  // Steps the wall clock alone, as an adjusted system time would.
  void SetWall(WallTime t);
  // Number of threads currently sleeping on this clock.
  int Sleepers();
  // Waits (in real time, up to `limit`) until at least n threads sleep on this clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits (in real time, up to `limit`) until a thread sleeps until exactly `deadline`.
  bool WaitForDeadline(MonoTime deadline, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The same for at least `sleepers` threads.
  bool WaitForDeadline(MonoTime deadline, int sleepers, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits (in real time, up to `limit`) until no thread sleeps until `deadline`: the
  // operations that would time out then have all ended.
  bool WaitForNoDeadline(MonoTime deadline, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  WallTime wall_;
  MonoTime mono_;
  int sleepers_ = 0;
  std::multiset<MonoTime> deadlines_;
};

// A one-shot timer running fn on its own thread after d on clock, unless stopped first.
// Destroying the timer stops it and waits for a running fn to return, so never destroy it
// from inside fn.
class Timer {
 public:
  Timer(Clock& clock, Duration d, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Cancels the timer; returns false when fn has already started.
  bool Stop();

 private:
  std::shared_ptr<std::atomic<int>> state_;  // 0 waiting, 1 fired, 2 stopped
  std::jthread thread_;
};

}  // namespace orvanta
