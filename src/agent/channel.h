#pragma once
// What every channel session shares: the sending side of its data channel and the
// one-second window limiter.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace orvanta::agent {

// A data channel as the channel sessions see it.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  // Bytes queued for sending.
  virtual uint64_t BufferedAmount() = 0;
  // One binary message.
  virtual Error Send(std::span<const uint8_t> data) = 0;
  // One text message.
  virtual Error SendText(std::string_view text) = 0;
};

// A counter over a fixed one-second window that starts with the first request after
// the previous window ran out. It has no lock: each user calls it under its own lock or
// from a single worker.
class BucketLimiter {
 public:
  // Whether n more units fit in the current window; charges them when they do.
  bool AllowN(MonoTime now, int64_t limit, int64_t n) {
    if (!window_ || now - *window_ >= std::chrono::seconds(1)) {
      window_ = now;
      count_ = 0;
    }
    if (n < 0 || count_ + n > limit) return false;
    count_ += n;
    return true;
  }
  bool Allow(MonoTime now, int64_t limit) { return AllowN(now, limit, 1); }

 private:
  std::optional<MonoTime> window_;
  int64_t count_ = 0;
};

}  // namespace orvanta::agent
