#pragma once
// The packets the video track has sent, kept for the NACK responder.
//
// The peer connection puts every protected RTP packet into the history under its sequence
// number right after sending it. When the console's RTCP brings a generic NACK for the
// track's SSRC, Respond hands the packets still held, as the protected bytes they were
// sent as, to the send function: they go out again unchanged, on the original SSRC and
// with the original sequence number, and need no second protection.
//
// The history is bounded in packets and in bytes; the oldest packets leave first. The
// defaults hold more than one second of video at 50 Mbit/s in packets of 1,200 bytes.
// Add and Respond may be called from different threads; the send function runs with no
// lock held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "rtc/layers/rtcp.h"

namespace orvanta::rtc {

class NackHistory {
 public:
  struct Limits {
    size_t max_packets = 16384;  // a quarter of the sequence space, so a number is never ambiguous
    size_t max_bytes = 8u << 20;  // 8 MiB of protected packets
  };

  NackHistory() : NackHistory(Limits{}) {}
  explicit NackHistory(Limits limits);

  // Keeps a copy of one protected packet. A packet larger than max_bytes is not kept; a
  // sequence number already held replaces the older packet.
  void Add(uint16_t sequence, std::span<const uint8_t> protected_packet);

  // Sends again each packet the NACK asks for that is still held, in the NACK's order,
  // when the NACK is about `ssrc`; the number of packets sent.
  size_t Respond(const RtcpNack& nack, uint32_t ssrc, const std::function<void(std::span<const uint8_t>)>& send);

  // A copy of the packet held under `sequence`, empty when there is none.
  std::vector<uint8_t> Find(uint16_t sequence) const;
  size_t packets() const;
  size_t bytes() const;

 private:
  void Evict();

  const Limits limits_;
  mutable std::mutex mu_;
  struct Entry {
    uint64_t serial;
    std::vector<uint8_t> bytes;
  };
  std::unordered_map<uint16_t, Entry> by_sequence_;
  std::deque<std::pair<uint16_t, uint64_t>> order_;  // sequence and serial, oldest first
  uint64_t next_serial_ = 0;
  size_t bytes_ = 0;
};

}  // namespace orvanta::rtc
