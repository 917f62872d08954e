#pragma once
// What the clients share between a calling thread and the connection's I/O thread: a
// pending operation that the I/O thread completes and the caller awaits on its clock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace orvanta::net {

class PendingOp {
 public:
  // Records the outcome; only the first call counts.
  void Complete(Error err) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
    wake_.request_stop();
  }

  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Waits, without a limit, for Complete.
  Error Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return err_;
  }

  enum class End { kDone, kTimeout, kStopped };
  // Waits on clock for at most limit, or until stop fires.
  End Await(Clock& clock, std::stop_token stop, Duration limit) {
    {
      std::stop_callback forward(stop, [this] { wake_.request_stop(); });
      clock.SleepFor(limit, wake_.get_token());
    }
    if (done()) return End::kDone;
    return stop.stop_requested() ? End::kStopped : End::kTimeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::stop_source wake_;
};

}  // namespace orvanta::net
