/*
 * Checks that RewriteRtp changes only the payload type bits and the SSRC of a full packet. It also
 * checks that ParseRtp and RewriteRtp refuse malformed packets and leave them unchanged.
 */
#include "rtc/layers/rtp.h"

#include <gtest/gtest.h>

#include "rtc/layers/rtp_test_packets.h"

namespace orvanta::rtc {
namespace {

// Version 2 with padding, extension and two CSRCs; marker set, payload type 0.
std::vector<uint8_t> FullPacket() {
  // 0xb2 is version 2 with padding, extension and two CSRCs, so the header is 12 + 8 + 8 = 28
  // bytes. Of the 6 bytes left, the last 3 are padding.
  return {0xb2, 0x80, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0,  // fixed header
          1,    2,    3,    4,    5,    6,    7,    8,                   // CSRCs
          0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0x00, 0x00,               // one-word extension
          'v',  'p',  '8',  0,    0,    3};                               // payload, 3 bytes padding
}

TEST(RtpTest, RewritesPayloadTypeAndSsrcOnly) {
  for (const bool marker : {true, false}) {
    auto packet = FullPacket();
    if (!marker) packet[1] &= 0x7f;
    const auto before = packet;
    auto h = RewriteRtp(packet, 96, 0x01020304);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->marker, marker);
    EXPECT_EQ(h->payload_type, 96);
    EXPECT_EQ(h->sequence, 0x1234);
    EXPECT_EQ(h->timestamp, 0xdeadbeefu);
    EXPECT_EQ(h->ssrc, 0x01020304u);
    EXPECT_EQ(h->header_size, 28u);
    EXPECT_EQ(h->payload_size, 3u);
    EXPECT_EQ(h->padding_size, 3u);
    // The marker bit survives the rewrite.
    EXPECT_EQ(packet[1], (marker ? 0x80 : 0) | 96);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 8, packet.begin() + 12), (std::vector<uint8_t>{1, 2, 3, 4}));
    for (size_t i = 0; i < packet.size(); ++i) {
      // Only byte 1 and the SSRC at bytes 8 to 11 may differ.
      if (i != 1 && (i < 8 || i >= 12)) {
        EXPECT_EQ(packet[i], before[i]) << "byte " << i;
      }
    }
    auto again = ParseRtp(packet);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload_type, 96);
  }
}

TEST(RtpTest, RefusesMalformedPacketsWithoutChangingThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  const auto plain = testing::MakeRtp(0, 1, 2, 3, false, {});
  auto with = [&](size_t i, uint8_t v, std::vector<uint8_t> p) {
    p[i] = v;
    return p;
  };
  // Each case sets first-byte bits that promise more than the 12-byte plain packet holds: 0x81 one
  // CSRC, 0x90 an extension, and 0xa0 padding counted by the last payload byte.
  const std::vector<Case> cases = {
      {"shorter than the fixed header", std::vector<uint8_t>(plain.begin(), plain.end() - 1)},
      {"version 1", with(0, 0x40, plain)},
      {"CSRCs beyond the end", with(0, 0x81, plain)},
      {"extension header beyond the end", with(0, 0x90, plain)},
      {"extension longer than the packet", with(0, 0x90, testing::MakeRtp(0, 1, 2, 3, false, {0xbe, 0xde, 0, 1}))},
      {"padding count zero", with(0, 0xa0, testing::MakeRtp(0, 1, 2, 3, false, {1, 0}))},
      {"padding beyond the payload", with(0, 0xa0, testing::MakeRtp(0, 1, 2, 3, false, {1, 3}))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseRtp(c.packet)) << c.name;
    auto copy = c.packet;
    EXPECT_FALSE(RewriteRtp(copy, 96, 7)) << c.name;
    EXPECT_EQ(copy, c.packet) << c.name;
  }
  auto packet = plain;
  // 128 does not fit in 7 bits, and the packet must stay as it was.
  EXPECT_FALSE(RewriteRtp(packet, 128, 7));
  EXPECT_EQ(packet, plain);
}

}  // namespace
}  // namespace orvanta::rtc
