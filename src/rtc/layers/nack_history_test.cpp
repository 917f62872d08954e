/*
 * Tests the NACK history's default capacity, eviction under the packet and byte limits,
 * replacement of a repeated sequence number, SSRC filtering and response order. It also checks
 * that a resent protected packet is accepted once by a receiving SRTP session.
 */
#include "rtc/layers/nack_history.h"

#include <gtest/gtest.h>

#include "rtc/layers/rtp_test_packets.h"
#include "rtc/layers/srtp_session.h"

namespace orvanta::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Fills the buffer with the tag's low byte and puts its high byte first, so tags 5 and 0x105 give
// different contents.
Bytes Filled(size_t n, uint16_t tag) {
  Bytes b(n, static_cast<uint8_t>(tag));
  b[0] = static_cast<uint8_t>(tag >> 8);
  return b;
}

// Builds a NACK from sender 1 about media_ssrc and answers it as the history of SSRC 7. It also
// checks the returned count against the packets actually sent.
std::vector<Bytes> Responded(NackHistory& h, std::vector<uint16_t> lost, uint32_t media_ssrc = 7) {
  std::vector<Bytes> sent;
  const size_t n = h.Respond(RtcpNack{1, media_ssrc, std::move(lost)}, 7, [&](std::span<const uint8_t> p) {
    sent.emplace_back(p.begin(), p.end());
  });
  EXPECT_EQ(n, sent.size());
  return sent;
}

TEST(NackHistoryTest, HoldsOneSecondAt50MegabitsByDefault) {
  NackHistory h;
  // 50 Mbit/s in protected packets of 1,210 bytes, for one second, across the sequence wrap.
  constexpr size_t kSize = 1210, kPackets = 50'000'000 / 8 / kSize + 1;
  // kPackets is 6,250,000 / 1210 + 1 = 5166, or 6,250,860 bytes, which is under both default
  // limits. Starting at 65000, the last sequence number wraps to 4629.
  const uint16_t first = 65000;
  for (size_t i = 0; i < kPackets; ++i) {
    const auto seq = static_cast<uint16_t>(first + i);
    h.Add(seq, Filled(kSize, seq));
  }
  EXPECT_EQ(h.packets(), kPackets);
  EXPECT_EQ(h.bytes(), kPackets * kSize);
  EXPECT_EQ(h.Find(first), Filled(kSize, first));
  const auto last = static_cast<uint16_t>(first + kPackets - 1);
  EXPECT_EQ(Responded(h, {first, last}), (std::vector<Bytes>{Filled(kSize, first), Filled(kSize, last)}));
}

TEST(NackHistoryTest, DropsTheOldestBeyondEitherLimit) {
  struct Case {
    const char* name;
    NackHistory::Limits limits;
    size_t packet_size;
    size_t kept;
  };
  // A byte limit of 1000 with 300-byte packets keeps 3 (900 bytes), since a fourth would make
  // 1200. At a limit of 900 three still fit, because only going past the limit evicts. Of seq 0..9
  // the kept ones run from 10 - kept to 9.
  for (const auto& c : {Case{"packet limit", {4, 1 << 20}, 100, 4}, Case{"byte limit", {100, 1000}, 300, 3},
                        Case{"byte limit at the edge", {100, 900}, 300, 3}}) {
    NackHistory h(c.limits);
    for (uint16_t seq = 0; seq < 10; ++seq) h.Add(seq, Filled(c.packet_size, seq));
    EXPECT_EQ(h.packets(), c.kept) << c.name;
    EXPECT_EQ(h.bytes(), c.kept * c.packet_size) << c.name;
    EXPECT_TRUE(h.Find(static_cast<uint16_t>(9 - c.kept)).empty()) << c.name;
    EXPECT_FALSE(h.Find(static_cast<uint16_t>(10 - c.kept)).empty()) << c.name;
  }
  // A packet larger than the whole byte limit is not kept and evicts nothing.
  NackHistory h({100, 1000});
  h.Add(1, Filled(600, 1));
  // 1001 bytes is over max_bytes, so this packet is refused and packet 1 stays.
  h.Add(2, Filled(1001, 2));
  EXPECT_EQ(h.packets(), 1u);
  EXPECT_TRUE(h.Find(2).empty());
}

TEST(NackHistoryTest, ReplacesARepeatedSequenceNumber) {
  NackHistory h({3, 1 << 20});
  h.Add(5, Filled(10, 5));
  h.Add(6, Filled(10, 6));
  h.Add(5, Filled(20, 0x105));  // the same number again: the newer packet counts
  EXPECT_EQ(h.packets(), 2u);
  EXPECT_EQ(h.bytes(), 30u);
  h.Add(7, Filled(10, 7));
  h.Add(8, Filled(10, 8));  // over the limit: 6 is the oldest live packet, not the stale 5
  EXPECT_EQ(h.Find(5), Filled(20, 0x105));
  EXPECT_TRUE(h.Find(6).empty());
  EXPECT_EQ(h.packets(), 3u);
  EXPECT_EQ(h.bytes(), 40u);
}

TEST(NackHistoryTest, AnswersOnlyNacksForItsSsrcWithWhatItHolds) {
  NackHistory h;
  for (uint16_t seq = 10; seq < 20; ++seq) h.Add(seq, Filled(50, seq));
  // A NACK about SSRC 8 gets nothing. In the next NACK, 3 is not held and the rest come back in
  // the NACK's order.
  EXPECT_TRUE(Responded(h, {12}, 8).empty());
  EXPECT_EQ(Responded(h, {15, 3, 11}), (std::vector<Bytes>{Filled(50, 15), Filled(50, 11)}));
}

TEST(NackHistoryTest, RetransmittedProtectedPacketsAreAcceptedOnce) {
  SrtpKeys keys{Bytes(16, 1), Bytes(14, 2), Bytes(16, 3), Bytes(14, 4)};
  auto ours = SrtpSession::Create(keys);
  // The console session takes the keys swapped, so it can unprotect what ours protects.
  auto console = SrtpSession::Create({keys.remote_key, keys.remote_salt, keys.local_key, keys.local_salt});
  ASSERT_TRUE(ours && console);
  NackHistory h;
  std::vector<Bytes> wire;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    auto p = testing::MakeRtp(96, seq, 1000, 7, seq == 3, Bytes(100, static_cast<uint8_t>(seq)));
    // These calls return nothing on success, so ASSERT_FALSE expects success, and the EXPECT_TRUE
    // below expects a rejection.
    ASSERT_FALSE((*ours)->ProtectRtp(p));
    h.Add(seq, p);
    wire.push_back(p);
  }
  // Packet 2 is lost on the way; the console asks for it again.
  for (const size_t i : {0, 2}) ASSERT_FALSE((*console)->UnprotectRtp(wire[i]));
  auto again = Responded(h, {2});
  ASSERT_EQ(again.size(), 1u);
  // Unprotect works in place, so a still-protected copy is kept for the second attempt.
  auto copy = again[0];
  ASSERT_FALSE((*console)->UnprotectRtp(again[0]));
  EXPECT_EQ(again[0], testing::MakeRtp(96, 2, 1000, 7, false, Bytes(100, 2)));
  EXPECT_TRUE((*console)->UnprotectRtp(copy));  // a second copy is a replay
}

}  // namespace
}  // namespace orvanta::rtc
