#include "rtc/testing/vp8_depacketizer.h"

#include <gtest/gtest.h>

#include "rtc/rtp_test_packets.h"

namespace orvanta::rtc::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Cuts a frame into packets of at most `chunk` bytes of VP8 data, each with a descriptor
// carrying a 15-bit picture id.
std::vector<Bytes> Packetize(const Bytes& frame, uint16_t first_seq, uint32_t ts, uint16_t picture_id,
                             size_t chunk) {
  std::vector<Bytes> out;
  for (size_t pos = 0; pos < frame.size(); pos += chunk) {
    const size_t n = std::min(chunk, frame.size() - pos);
    Bytes payload = {static_cast<uint8_t>(0x80 | (pos == 0 ? 0x10 : 0)), 0x80,
                     static_cast<uint8_t>(0x80 | picture_id >> 8), static_cast<uint8_t>(picture_id)};
    payload.insert(payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(pos),
                   frame.begin() + static_cast<std::ptrdiff_t>(pos + n));
    out.push_back(MakeRtp(96, static_cast<uint16_t>(first_seq + out.size()), ts, 7, pos + n == frame.size(), payload));
  }
  return out;
}

Bytes Frame(bool key, size_t size) {
  Bytes f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7);
  f[0] = key ? 0x10 : 0x11;  // bit 0 clear marks a key frame
  return f;
}

TEST(Vp8DepacketizerTest, ReassemblesFramesAndDropsOnesWithGaps) {
  Vp8Depacketizer d;
  std::vector<Vp8Frame> frames;
  auto feed = [&](const std::vector<Bytes>& packets, std::optional<size_t> skip = {}) {
    for (size_t i = 0; i < packets.size(); ++i) {
      if (skip == i) continue;
      auto r = d.Push(packets[i]);
      ASSERT_TRUE(r) << r.error().text();
      if (*r) frames.push_back(std::move(**r));
    }
  };
  const Bytes key = Frame(true, 3000), delta = Frame(false, 500), lost = Frame(false, 2500);
  feed(Packetize(key, 65534, 1000, 300, 1188));      // three packets across the sequence wrap
  feed(Packetize(delta, 1, 4000, 301, 1188));
  feed(Packetize(lost, 2, 7000, 302, 1000), 1);      // middle packet lost
  feed(Packetize(delta, 5, 10000, 303, 200));

  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, key);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].timestamp, 1000u);
  EXPECT_EQ(frames[0].picture_id, 300);
  EXPECT_EQ(frames[1].data, delta);
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_EQ(frames[2].data, delta);
  EXPECT_EQ(frames[2].picture_id, 303);
  EXPECT_EQ(d.dropped_frames(), 1u);
}

TEST(Vp8DepacketizerTest, ReadsEveryDescriptorForm) {
  struct Case {
    Bytes descriptor;
    std::optional<uint16_t> picture_id;
  };
  for (const auto& c : {Case{{0x10}, {}}, Case{{0x90, 0x80, 0x05}, 5}, Case{{0x90, 0x80, 0x81, 0x02}, 0x102},
                        Case{{0x90, 0xf0, 0x05, 0x01, 0x20}, 5}, Case{{0x90, 0x40, 0x01}, {}}}) {
    Bytes payload = c.descriptor;
    payload.push_back(0x10);
    auto d = ParseVp8Descriptor(payload);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->start);
    EXPECT_EQ(d->picture_id, c.picture_id);
    EXPECT_EQ(d->size, c.descriptor.size());
    EXPECT_FALSE(ParseVp8Descriptor(std::span(c.descriptor).first(c.descriptor.size() - 1)));
  }
}

}  // namespace
}  // namespace orvanta::rtc::testing
