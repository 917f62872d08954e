/*
 * Parses VP8 payload descriptors and rebuilds frames from RTP packets that may come out of order.
 * Push files each packet's VP8 data in pending_ under its timestamp and sequence number, then asks
 * TryComplete for a whole start-to-marker run. Finish moves a delivered or given-up timestamp from
 * pending_ to finished_, so later packets for it are ignored.
 */
#include "rtc/testing/vp8_depacketizer.h"

#include <algorithm>

#include "rtc/layers/rtp.h"

namespace orvanta::rtc::testing {

Result<Vp8Descriptor> ParseVp8Descriptor(std::span<const uint8_t> payload) {
  if (payload.empty()) return Fail("vp8: lege payload");
  Vp8Descriptor d;
  d.start = (payload[0] & 0x10) != 0;
  d.partition = payload[0] & 0x07;
  size_t pos = 1;
  if (payload[0] & 0x80) {
    if (payload.size() < 2) return Fail("vp8: descriptor te kort");
    const uint8_t ext = payload[pos++];
    if (ext & 0x80) {  // I: picture id of 7 or 15 bits
      if (pos >= payload.size()) return Fail("vp8: descriptor te kort");
      if (payload[pos] & 0x80) {
        if (pos + 1 >= payload.size()) return Fail("vp8: descriptor te kort");
        d.picture_id = static_cast<uint16_t>((payload[pos] & 0x7f) << 8 | payload[pos + 1]);
        pos += 2;
      } else {
        d.picture_id = payload[pos++];
      }
    }
    // Only the position moves for these fields. The T and K flags share one byte, so either or
    // both skip a single byte.
    if (ext & 0x40) ++pos;           // L: TL0PICIDX
    if (ext & 0x30) ++pos;           // T or K: TID/Y/KEYIDX
    if (pos > payload.size()) return Fail("vp8: descriptor te kort");
  }
  d.size = pos;
  return d;
}

Result<std::optional<Vp8Frame>> Vp8Depacketizer::Push(std::span<const uint8_t> rtp) {
  auto h = ParseRtp(rtp);
  if (!h) return Fail(h.error());
  const auto payload = rtp.subspan(h->header_size, h->payload_size);
  auto d = ParseVp8Descriptor(payload);
  if (!d) return Fail(d.error());
  // The descriptor is parsed before this check, so a late packet with a malformed payload still
  // fails instead of being ignored.
  if (std::find(finished_.begin(), finished_.end(), h->timestamp) != finished_.end()) {
    return std::optional<Vp8Frame>{};
  }
  const auto data = payload.subspan(d->size);
  auto& parts = pending_[h->timestamp];
  // A repeated sequence number replaces the earlier copy, so a duplicate retransmission adds
  // nothing.
  parts[h->sequence] = Part{d->start && d->partition == 0, h->marker, d->picture_id, {data.begin(), data.end()}};
  if (auto frame = TryComplete(h->timestamp, parts)) {
    Finish(h->timestamp);
    return frame;
  }
  while (pending_.size() > kMaxPending) {
    // Give up the frame sent longest ago (timestamps compared across the wrap).
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // The signed difference orders timestamps across the 32-bit wrap. For example, 0x10 -
      // 0xFFFFFF00 is +0x110, so 0xFFFFFF00 counts as older.
      if (static_cast<int32_t>(it->first - oldest->first) < 0) oldest = it;
    }
    ++dropped_;
    Finish(oldest->first);
  }
  return std::optional<Vp8Frame>{};
}

std::optional<Vp8Frame> Vp8Depacketizer::TryComplete(uint32_t timestamp, const Parts& parts) const {
  const auto start = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p.second.start; });
  if (start == parts.end()) return std::nullopt;
  Vp8Frame frame{timestamp, {}, false, start->second.picture_id};
  // The uint16_t counter wraps from 65535 to 0, so a frame spanning 65534, 65535, 0 joins in
  // order. A gap, or a second start bit before the marker, leaves the frame waiting.
  for (uint16_t seq = start->first;; ++seq) {
    auto it = parts.find(seq);
    if (it == parts.end() || (seq != start->first && it->second.start)) return std::nullopt;
    frame.data.insert(frame.data.end(), it->second.data.begin(), it->second.data.end());
    if (it->second.marker) break;
  }
  if (frame.data.empty()) return std::nullopt;
  // In the first VP8 byte, a clear bit 0 marks a key frame.
  frame.keyframe = (frame.data[0] & 0x01) == 0;
  return frame;
}

void Vp8Depacketizer::Finish(uint32_t timestamp) {
  pending_.erase(timestamp);
  finished_.push_back(timestamp);
  // At most 4 * kMaxPending = 128 timestamps are remembered. Older ones drop off the front.
  if (finished_.size() > 4 * kMaxPending) finished_.pop_front();
}

}  // namespace orvanta::rtc::testing
