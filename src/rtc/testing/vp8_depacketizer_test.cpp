#include "rtc/testing/vp8_depacketizer.h"

#include <gtest/gtest.h>

#include "rtc/layers/rtp_test_packets.h"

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

TEST(Vp8DepacketizerTest, ReassemblesFramesInAnyOrderAndGivesUpIncompleteOnes) {
  Vp8Depacketizer d;
  std::vector<Vp8Frame> frames;
  auto feed = [&](const Bytes& packet) {
    auto r = d.Push(packet);
    ASSERT_TRUE(r) << r.error().text();
    if (*r) frames.push_back(std::move(**r));
  };
  const Bytes key = Frame(true, 3000), delta = Frame(false, 500), late = Frame(false, 2500);
  for (const auto& p : Packetize(key, 65534, 1000, 300, 1188)) feed(p);  // three packets across the wrap
  const auto repaired = Packetize(late, 1, 4000, 301, 1000);
  feed(repaired[0]);
  feed(repaired[2]);  // the middle packet is lost on the way
  for (const auto& p : Packetize(delta, 4, 7000, 302, 200)) feed(p);
  feed(repaired[1]);  // and arrives as a retransmission
  feed(repaired[1]);  // a second copy changes nothing
  const auto lost = Packetize(late, 7, 10000, 303, 1000);
  feed(lost[0]);
  feed(lost[2]);

  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, key);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].timestamp, 1000u);
  EXPECT_EQ(frames[0].picture_id, 300);
  EXPECT_EQ(frames[1].data, delta);
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_EQ(frames[1].picture_id, 302);
  EXPECT_EQ(frames[2].data, late);
  EXPECT_EQ(frames[2].timestamp, 4000u);
  EXPECT_EQ(d.pending_frames(), 1u);
  EXPECT_EQ(d.dropped_frames(), 0u);

  // Frames whose start never arrives wait; past the limit the oldest, frame 10000, is given up.
  for (uint32_t i = 0; i < Vp8Depacketizer::kMaxPending; ++i) {
    feed(Packetize(delta, static_cast<uint16_t>(100 + 10 * i), 20000 + 3000 * i, 0, 200)[1]);
  }
  EXPECT_EQ(d.dropped_frames(), 1u);
  EXPECT_EQ(d.pending_frames(), Vp8Depacketizer::kMaxPending);
  feed(lost[1]);  // too late
  EXPECT_EQ(frames.size(), 3u);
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
