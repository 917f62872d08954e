#pragma once
// The nonces that the agent hands out for offers: each one is valid for 60 seconds,
// can be used once, and at most 16 are open at a time.

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace orvanta::trust {

class NonceStore {
 public:
  static constexpr size_t kNonceSize = 32;
  static constexpr size_t kMaxOpen = 16;
  static constexpr std::chrono::seconds kMaxAge{60};

  // Ages are measured on clock's monotonic time, so a step of the wall clock neither
  // expires nor revives a nonce.
  explicit NonceStore(Clock& clock = SystemClock());
  NonceStore(const NonceStore&) = delete;
  NonceStore& operator=(const NonceStore&) = delete;

  // A new 32-byte nonce (a copy; the store keeps its own). Fails only when the secure
  // random source fails.
  Result<std::vector<uint8_t>> Issue();
  // True exactly when nonce was issued by this store, was not consumed before and is at
  // most 60 seconds old. A matching nonce is removed whatever its age.
  bool Consume(std::span<const uint8_t> nonce);

 private:
  struct issuedNonce {
    std::vector<uint8_t> value;
    MonoTime issued;
  };
  // Drops every nonce older than 60 seconds; mu_ is held.
  void prune(MonoTime now);

  Clock& clock_;
  std::mutex mu_;
  std::deque<issuedNonce> open_;
};

}  // namespace orvanta::trust
