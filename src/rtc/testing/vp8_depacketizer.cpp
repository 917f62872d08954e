#include "rtc/testing/vp8_depacketizer.h"

#include "rtc/rtp.h"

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
    if (ext & 0x40) ++pos;           // L: TL0PICIDX
    if (ext & 0x30) ++pos;           // T or K: TID/Y/KEYIDX
    if (pos > payload.size()) return Fail("vp8: descriptor te kort");
  }
  d.size = pos;
  return d;
}

void Vp8Depacketizer::Drop() {
  if (frame_) ++dropped_;
  frame_.reset();
}

Result<std::optional<Vp8Frame>> Vp8Depacketizer::Push(std::span<const uint8_t> rtp) {
  auto h = ParseRtp(rtp);
  if (!h) return Fail(h.error());
  const auto payload = rtp.subspan(h->header_size, h->payload_size);
  auto d = ParseVp8Descriptor(payload);
  if (!d) return Fail(d.error());
  const auto data = payload.subspan(d->size);

  if (d->start && d->partition == 0) {
    Drop();  // a frame still open lost its last packet
    if (data.empty()) return Fail("vp8: eerste pakket zonder gegevens");
    frame_ = Vp8Frame{h->timestamp, {}, (data[0] & 0x01) == 0, d->picture_id};
  } else if (!frame_) {
    return std::optional<Vp8Frame>{};  // waiting for the start of a frame
  } else if (h->sequence != next_sequence_ || h->timestamp != frame_->timestamp) {
    Drop();
    return std::optional<Vp8Frame>{};
  }
  frame_->data.insert(frame_->data.end(), data.begin(), data.end());
  next_sequence_ = static_cast<uint16_t>(h->sequence + 1);
  if (!h->marker) return std::optional<Vp8Frame>{};
  std::optional<Vp8Frame> done = std::move(frame_);
  frame_.reset();
  return done;
}

}  // namespace orvanta::rtc::testing
