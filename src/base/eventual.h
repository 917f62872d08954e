#pragma once
// A value that a thread of its own provides, for callers that each wait within a limit
// of their own: a dial's name lookup, the one loading of the trusted roots per process.

#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"

namespace orvanta {

// A value that a thread of its own provides; any number of callers wait for it, each
// within its own limit.
template <typename T>
class Eventual {
 public:
  void Set(T value) {
    std::vector<std::stop_source> waiters;
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (std::stop_source& w : waiters) w.request_stop();
  }

  // The value, waiting on clock for at most limit or until stop fires; nullopt when it
  // did not come in time.
  std::optional<T> Wait(Clock& clock, std::stop_token stop, Duration limit) {
    std::stop_source wake;
    {
      std::lock_guard lock(mu_);
      if (value_) return value_;
      waiters_.push_back(wake);
    }
    {
      AnyStop any(wake.get_token(), stop);
      clock.SleepFor(limit, any.token());
    }
    std::lock_guard lock(mu_);
    std::erase(waiters_, wake);
    return value_;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::stop_source> waiters_;
};

}  // namespace orvanta
