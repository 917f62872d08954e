/*
 * Checks DCEP open messages both ways: a hand-built wire message must parse to the expected fields
 * and re-encode to the same bytes, reliability settings must survive encoding and parsing, and
 * each damaged copy of a good message must be refused.
 */
#include "rtc/layers/dcep.h"

#include <gtest/gtest.h>

namespace orvanta::rtc {
namespace {

TEST(DcepTest, ReadsOpenMessages) {
  // Unordered, at most 5 retransmissions, label "chat", protocol "p".
  const std::vector<uint8_t> wire = {0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
                                     0x04, 0x00, 0x01, 'c',  'h',  'a',  't',  'p'};
  auto open = ParseDcepOpen(wire);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_FALSE(open->ordered);
  EXPECT_EQ(open->max_retransmits, 5u);
  EXPECT_FALSE(open->max_packet_life_time);
  EXPECT_EQ(open->priority, 256);
  EXPECT_EQ(open->label, "chat");
  EXPECT_EQ(open->protocol, "p");
  EXPECT_EQ(EncodeDcepOpen(*open), wire);

  struct Case {
    bool ordered;
    std::optional<uint32_t> rtx, life;
    uint8_t type;
  };
  // In the channel type byte, 0x80 marks unordered and the low bits pick reliable (0x00),
  // retransmission limit (0x01) or lifetime limit (0x02), so unordered with a 1 ms lifetime gives
  // 0x82.
  for (const auto& c : {Case{true, {}, {}, 0x00}, Case{false, {}, {}, 0x80}, Case{true, 0u, {}, 0x01},
                        Case{true, {}, 70000u, 0x02}, Case{false, {}, 1u, 0x82}}) {
    DcepOpen in;
    in.ordered = c.ordered;
    in.max_retransmits = c.rtx;
    in.max_packet_life_time = c.life;
    in.label = "input";
    auto bytes = EncodeDcepOpen(in);
    EXPECT_EQ(bytes[1], c.type);
    auto out = ParseDcepOpen(bytes);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ordered, c.ordered);
    EXPECT_EQ(out->max_retransmits, c.rtx);  // a limit of 0 is still a limit
    EXPECT_EQ(out->max_packet_life_time, c.life);
    EXPECT_EQ(out->label, "input");
  }
}

TEST(DcepTest, RefusesDamagedOpenMessages) {
  std::vector<uint8_t> good = EncodeDcepOpen(DcepOpen{true, {}, {}, 0, "term", ""});
  auto with = [&](size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x03},
      std::vector<uint8_t>(good.begin(), good.end() - 1),  // label cut short
      [&] { auto b = good; b.push_back('x'); return b; }(),  // trailing byte
      with(0, kDcepAck),
      with(1, 0x03),  // unknown reliability kind
      with(9, 0xff),  // label longer than the message
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(ParseDcepOpen(bad[i])) << i;
}

}  // namespace
}  // namespace orvanta::rtc
