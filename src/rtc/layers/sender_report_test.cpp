/*
 * Checks NtpTime against fixed instants, then drives a SenderReport with a fake clock. It parses
 * the output back to compare the counts, the extrapolated timestamp and the CNAME.
 */
#include "rtc/layers/sender_report.h"

#include <gtest/gtest.h>

#include "rtc/layers/rtcp.h"

namespace orvanta::rtc {
namespace {

using namespace std::chrono_literals;

TEST(SenderReportTest, NtpTime) {
  EXPECT_EQ(NtpTime(WallTime{}), 2'208'988'800ull << 32);
  // Half a second is half of 2^32 in the fraction field, 0x80000000.
  EXPECT_EQ(NtpTime(WallTime{1'700'000'000s + 500ms}), (1'700'000'000ull + 2'208'988'800ull) << 32 | 0x80000000u);
  EXPECT_EQ(NtpTime(WallTime{1s + 250ms}) & 0xffffffffu, 0x40000000u);
}

TEST(SenderReportTest, CountsSentPacketsAndExtrapolatesTheTimestamp) {
  FakeClock clock(WallTime{1'700'000'000s});
  SenderReport report(clock, 0xfeedbeef, "orvanta-cname");
  // No OnSent has run yet, so nothing is built.
  EXPECT_TRUE(report.Build().empty());

  RtpHeader h;
  // The 45000 ticks added to 0xffffff00 pass 2^32, so the expected value is cut back to 32 bits.
  h.timestamp = 0xffffff00;  // wraps while extrapolating
  h.header_size = 12;
  for (const size_t payload : {1188, 1188, 400}) {
    h.payload_size = payload;
    report.OnSent(h);
  }
  clock.Advance(500ms);
  const auto out = report.Build();
  auto parsed = ParseRtcp(out);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 2u);
  const auto& sr = std::get<RtcpSenderReport>(parsed->at(0));
  EXPECT_EQ(sr.ssrc, 0xfeedbeefu);
  EXPECT_EQ(sr.ntp_time, NtpTime(WallTime{1'700'000'000s + 500ms}));
  EXPECT_EQ(sr.rtp_timestamp, static_cast<uint32_t>(0xffffff00u + 45000u));
  EXPECT_EQ(sr.packet_count, 3u);
  // Only payload sizes count, so the 12-byte header adds nothing.
  EXPECT_EQ(sr.octet_count, 1188u * 2 + 400u);
  const auto& sdes = std::get<RtcpSdes>(parsed->at(1));
  ASSERT_EQ(sdes.chunks.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].ssrc, 0xfeedbeefu);
  EXPECT_EQ(sdes.chunks[0].items.at(0).text, "orvanta-cname");
}

}  // namespace
}  // namespace orvanta::rtc
