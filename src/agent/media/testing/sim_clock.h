#pragma once
// Test code: a clock on which sleeping moves time forward at once, so a worker runs through
// seconds of simulated time in an instant, and always at the same simulated moments. Time
// runs freely up to a limit; a sleep that would pass it waits there (the worker is
// "parked") until RunFor moves the limit or the sleep's stop token fires. Between RunFor
// calls the worker stands still, so a test can change its settings at a known moment.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/clock.h"

namespace orvanta::agent::testing {

class SimClock final : public Clock {
 public:
  // Time runs freely until the first RunFor unless free is false.
  explicit SimClock(bool free = true) : end_(free ? MonoTime::max() : mono_) {}

  WallTime Now() override { return WallTime(std::chrono::duration_cast<WallTime::duration>(Monotonic().time_since_epoch())); }
  MonoTime Monotonic() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (d < Duration::zero()) d = Duration::zero();
    for (;;) {
      if (stop.stop_requested()) return false;
      if (end_ - mono_ >= d) {
        mono_ += d;
        return true;
      }
      const auto mine = parked_.insert(mono_ + d);
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return end_ - mono_ >= d; });
      parked_.erase(mine);
    }
  }

  // Lets time run for d from now and waits (in real time, up to limit) until a sleeper is
  // parked at the new limit. False when none parked in time.
  bool RunFor(Duration d, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    end_ = mono_ + d;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return !parked_.empty() && *parked_.rbegin() > end_; });
  }

  // Moves time without a sleeper (for code the test calls itself).
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    mono_ += d;
    if (end_ < mono_) end_ = mono_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  MonoTime mono_{std::chrono::hours(1000)};
  MonoTime end_;
  std::multiset<MonoTime> parked_;  // deadlines of the sleepers waiting for the limit
};

}  // namespace orvanta::agent::testing
