#pragma once
// When a STUN request over UDP goes out again: first after the initial wait, then each
// wait twice the one before (at most 3.2 s), until it has been sent max_sends times and
// the last wait is over.

#include <algorithm>
#include <chrono>
#include <vector>

#include "rtc/layers/stun.h"

namespace orvanta::rtc {

struct StunRetransmit {
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kMaxRto{3200};

  TimePoint next;
  std::chrono::milliseconds rto{};
  int sends = 0, max_sends = 0;

  // The first send goes out now.
  void Start(TimePoint now, std::chrono::milliseconds first, int max) {
    rto = first;
    next = now + rto;
    sends = 1;
    max_sends = max;
  }
};

// Sends again every request of `txns` (a map from TransactionId to a value with a
// `StunRetransmit retransmit` member) that is due, through send(value), and returns the
// ids of those that have given up; they stay in the map for the caller to settle.
template <typename Map, typename Send>
std::vector<TransactionId> RetransmitDue(Map& txns, StunRetransmit::TimePoint now, Send send) {
  std::vector<TransactionId> expired;
  for (auto& [tid, t] : txns) {
    StunRetransmit& r = t.retransmit;
    if (r.next > now) continue;
    if (r.sends >= r.max_sends) {
      expired.push_back(tid);
      continue;
    }
    r.rto = std::min(r.rto * 2, StunRetransmit::kMaxRto);
    r.next = now + r.rto;
    ++r.sends;
    send(t);
  }
  return expired;
}

}  // namespace orvanta::rtc
