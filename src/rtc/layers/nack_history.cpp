/*
 * Keeps copies of sent protected RTP packets keyed by sequence number and evicts the oldest first
 * under a packet limit and a byte limit. Add inserts or replaces an entry and appends a (sequence,
 * serial) record to order_. Evict walks order_ from the front, and a record whose serial no longer
 * matches the map entry is stale and is simply dropped. All state is guarded by mu_.
 */
#include "rtc/layers/nack_history.h"

namespace orvanta::rtc {

NackHistory::NackHistory(Limits limits) : limits_(limits) {}

void NackHistory::Add(uint16_t sequence, std::span<const uint8_t> protected_packet) {
  // This check runs before the lock is taken, so an oversized packet evicts nothing; with
  // max_packets 0 nothing is ever kept.
  if (protected_packet.size() > limits_.max_bytes || limits_.max_packets == 0) return;
  std::lock_guard lock(mu_);
  auto [it, inserted] = by_sequence_.try_emplace(sequence);
  if (!inserted) {
    bytes_ -= it->second.bytes.size();  // its entry in order_ is stale from now on
  }
  it->second.serial = next_serial_;
  it->second.bytes.assign(protected_packet.begin(), protected_packet.end());
  bytes_ += protected_packet.size();
  order_.emplace_back(sequence, next_serial_++);
  Evict();
}

void NackHistory::Evict() {
  // order_ also grows on every replacement, and bounding it at twice max_packets stops repeated
  // numbers from piling up stale records. With max_packets 3, adding 5, 6, 5, 7, 8 first pops the
  // stale (5,0), then the live (6,1), which leaves three.
  while (!order_.empty() && (by_sequence_.size() > limits_.max_packets || bytes_ > limits_.max_bytes ||
                             order_.size() > 2 * limits_.max_packets)) {
    const auto [sequence, serial] = order_.front();
    order_.pop_front();
    auto it = by_sequence_.find(sequence);
    if (it != by_sequence_.end() && it->second.serial == serial) {
      bytes_ -= it->second.bytes.size();
      by_sequence_.erase(it);
    }
  }
}

size_t NackHistory::Respond(const RtcpNack& nack, uint32_t ssrc,
                            const std::function<void(std::span<const uint8_t>)>& send) {
  if (nack.media_ssrc != ssrc) return 0;
  // The bytes are copied while the lock is held, so an Add that evicts the entry meanwhile cannot
  // change what goes out.
  std::vector<std::vector<uint8_t>> packets;
  {
    std::lock_guard lock(mu_);
    for (uint16_t sequence : nack.lost) {
      if (auto it = by_sequence_.find(sequence); it != by_sequence_.end()) packets.push_back(it->second.bytes);
    }
  }
  for (const auto& p : packets) send(p);
  return packets.size();
}

std::vector<uint8_t> NackHistory::Find(uint16_t sequence) const {
  std::lock_guard lock(mu_);
  auto it = by_sequence_.find(sequence);
  return it == by_sequence_.end() ? std::vector<uint8_t>{} : it->second.bytes;
}

size_t NackHistory::packets() const {
  std::lock_guard lock(mu_);
  return by_sequence_.size();
}

size_t NackHistory::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace orvanta::rtc
