/*
 * Keeps issued nonces in a deque in issue order, guarded by one mutex. Issue prunes stale entries
 * and evicts the oldest to stay within kMaxOpen. Consume removes a matching entry and reports
 * whether it was still young enough.
 */
#include "trust/nonce.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace orvanta::trust {

NonceStore::NonceStore(Clock& clock) : clock_(clock) {}

void NonceStore::prune(MonoTime now) {
  // Only strictly older entries go, so a nonce exactly 60 seconds old stays.
  std::erase_if(open_, [&](const issuedNonce& n) { return now - n.issued > kMaxAge; });
}

Result<std::vector<uint8_t>> NonceStore::Issue() {
  // Drawn before the lock is taken, so a slow random source does not block Consume.
  std::vector<uint8_t> value(kNonceSize);
  if (!crypto::RandomBytes(value)) return Fail("geen willekeurige nonce beschikbaar");
  std::lock_guard lock(mu_);
  prune(clock_.Monotonic());
  while (open_.size() >= kMaxOpen) open_.pop_front();
  open_.push_back(issuedNonce{value, clock_.Monotonic()});
  return value;
}

bool NonceStore::Consume(std::span<const uint8_t> nonce) {
  std::lock_guard lock(mu_);
  MonoTime now = clock_.Monotonic();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    // Compared in constant time, so timing does not show how much of a wrong nonce matched.
    if (!crypto::ConstantTimeEqual(it->value, nonce)) continue;
    auto age = now - it->issued;
    // Removed before its age is judged, so a late nonce cannot be tried again. A negative age,
    // from a monotonic clock that went back, is refused.
    open_.erase(it);
    return age >= Duration::zero() && age <= kMaxAge;
  }
  return false;
}

}  // namespace orvanta::trust
