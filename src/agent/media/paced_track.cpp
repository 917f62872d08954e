/*
 * Splits each frame into RTP packets carrying a VP8 payload descriptor. The sequence number
 * advances per packet, while the timestamp and picture id advance per frame. PacedTrack turns each
 * frame's duration into clock ticks, carrying the fractional part between frames. It then releases
 * the packets against a bit-rate schedule, handing what is due to the sink in batches and sleeping
 * until the rest is due. One mutex guards the rate, the tick remainder, the schedule and the
 * packetizer.
 */
#include "agent/media/paced_track.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace orvanta::agent {

Vp8Packetizer::Start Vp8Packetizer::RandomStart() {
  std::random_device rd;
  Start s;
  s.sequence = static_cast<uint16_t>(rd());
  s.timestamp = static_cast<uint32_t>(rd());
  // The picture id is limited to 15 bits because the descriptor carries it in 15 bits.
  s.picture_id = static_cast<uint16_t>(rd() & 0x7fff);
  return s;
}

Vp8Packetizer::Vp8Packetizer(Start start)
    : sequence_(start.sequence), timestamp_(start.timestamp), picture_id_(start.picture_id & 0x7fff) {}

std::vector<Bytes> Vp8Packetizer::Packetize(std::span<const uint8_t> frame, uint32_t ticks) {
  std::vector<Bytes> packets;
  if (frame.empty()) return packets;
  constexpr size_t kData = kRtpMaxPacket - kRtpHeaderSize - kVp8DescriptorSize;
  // The reserve is a ceiling division: a frame of 2*kData+1 bytes needs three packets, the last
  // carrying one byte.
  packets.reserve((frame.size() + kData - 1) / kData);
  for (size_t off = 0; off < frame.size(); off += kData) {
    const size_t n = std::min(kData, frame.size() - off);
    const bool first = off == 0, last = off + n == frame.size();
    Bytes& p = packets.emplace_back(kRtpHeaderSize + kVp8DescriptorSize + n);
    // RTP header: version 2, marker on the last packet, payload type 0, SSRC 0.
    p[0] = 0x80;
    p[1] = last ? 0x80 : 0x00;
    p[2] = static_cast<uint8_t>(sequence_ >> 8);
    p[3] = static_cast<uint8_t>(sequence_);
    p[4] = static_cast<uint8_t>(timestamp_ >> 24);
    p[5] = static_cast<uint8_t>(timestamp_ >> 16);
    p[6] = static_cast<uint8_t>(timestamp_ >> 8);
    p[7] = static_cast<uint8_t>(timestamp_);
    // VP8 payload descriptor: X, S on the first packet, partition 0; I; M and the
    // 15-bit picture id.
    p[12] = first ? 0x90 : 0x80;
    p[13] = 0x80;
    p[14] = static_cast<uint8_t>(0x80 | (picture_id_ >> 8));
    p[15] = static_cast<uint8_t>(picture_id_);
    std::copy_n(frame.data() + off, n, p.data() + kRtpHeaderSize + kVp8DescriptorSize);
    // Per packet, wrapping at 16 bits.
    ++sequence_;
  }
  // Advanced once after the loop, so all packets of a frame share the timestamp and picture id; an
  // empty frame returns earlier and advances neither.
  timestamp_ += ticks;
  picture_id_ = (picture_id_ + 1) & 0x7fff;
  return packets;
}

// The pace is 2.5 times the requested rate, never below kStartKbps; e.g. 2000 kbps, if at or above
// that floor, gives 5,000,000 bits per second.
double PaceBitsPerSec(int kbps) { return std::max(kbps, PacedTrack::kStartKbps) * 1000.0 * 2.5; }

PacedTrack::PacedTrack(std::shared_ptr<RtpSink> sink, Clock& clock, Vp8Packetizer::Start start)
    : sink_(std::move(sink)), clock_(clock), pk_(start), bps_(PaceBitsPerSec(kStartKbps)) {}

void PacedTrack::SetRate(int kbps) {
  std::lock_guard lock(mu_);
  bps_ = PaceBitsPerSec(kbps);
}

double PacedTrack::bits_per_second() {
  std::lock_guard lock(mu_);
  return bps_;
}

Error PacedTrack::WriteSample(std::span<const uint8_t> frame, Duration duration) {
  std::lock_guard lock(mu_);
  // Negative durations count as zero ticks.
  const double seconds = std::max(std::chrono::duration<double>(duration).count(), 0.0);
  // The fractional tick carries over, e.g. 3000.4 ticks sends 3000 now and adds 0.4 to the next
  // frame.
  const double ticks = seconds * kVideoClockRate + remainder_;
  // Clamping to the uint32 maximum keeps the cast below defined.
  const double whole = std::min(std::floor(ticks), double{std::numeric_limits<uint32_t>::max()});
  remainder_ = std::min(ticks - whole, 1.0);  // a duration beyond 13 hours carries no more
  const std::vector<Bytes> packets = pk_.Packetize(frame, static_cast<uint32_t>(whole));
  // Only the first sink error is returned; later packets are still written.
  Error first;
  std::vector<std::span<const uint8_t>> burst;
  burst.reserve(packets.size());
  auto hand_over = [&] {
    if (burst.empty()) return;
    Error err = sink_->WriteRTPBatch(burst);
    if (err && !first) first = std::move(err);
    burst.clear();
  };
  for (const Bytes& packet : packets) {
    // Due advances the schedule for every packet, including those that leave at once.
    auto [due, now] = Due(packet.size());
    if (due > now) {
      // What may leave now goes before the wait; the wait ends at the same moment.
      hand_over();
      // Time is read again after the batch write so the sleep covers only what remains.
      now = clock_.Monotonic();
      if (due > now) clock_.SleepFor(due - now, std::stop_token());
    }
    burst.push_back(packet);
  }
  hand_over();
  return first;
}

std::pair<MonoTime, MonoTime> PacedTrack::Due(size_t n) {
  const MonoTime now = clock_.Monotonic();
  // When the schedule lies in the past it restarts at now, so idle time builds up no credit beyond
  // the allowance.
  if (!next_ || *next_ < now) next_ = now;
  *next_ += Duration(static_cast<int64_t>(static_cast<double>(n) * 8 / bps_ * 1e9));
  // Packets may leave up to kAllowanceBits worth of time ahead of schedule, so short runs go
  // together in one batch.
  const Duration allowance(static_cast<int64_t>(kAllowanceBits / bps_ * 1e9));
  return {*next_ - allowance, now};
}

}  // namespace orvanta::agent
