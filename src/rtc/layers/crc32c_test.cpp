/*
 * Checks Crc32c against known values and chaining over every split, and the SCTP field's placement
 * and its detection of damage.
 */
#include "rtc/layers/crc32c.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orvanta::rtc {
namespace {

std::span<const uint8_t> Span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32cTest, KnownValuesInPartsAndWhole) {
  // RFC 3720, B.4, and the common check value; lengths around the 8-byte steps.
  EXPECT_EQ(Crc32c(Span("123456789")), 0xe3069283u);
  // 32 bytes run four whole 8-byte steps with no tail; the nine-byte string above needs one step
  // plus one single byte.
  EXPECT_EQ(Crc32c(std::vector<uint8_t>(32, 0)), 0x8a9136aau);
  EXPECT_EQ(Crc32c(std::vector<uint8_t>(32, 0xff)), 0x62a8ab43u);
  EXPECT_EQ(Crc32c({}), 0u);
  std::string text = "the quick brown fox jumps over the lazy dog, seventeen times";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    auto all = Span(text);
    // Every cut from 0 to the full length is tried, so an empty first or second part must chain
    // too.
    EXPECT_EQ(Crc32c(all.subspan(cut), Crc32c(all.first(cut))), Crc32c(all)) << cut;
  }
}

TEST(Crc32cTest, SctpChecksumSealedAndChecked) {
  std::vector<uint8_t> packet(40);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 13);
  SealSctpChecksum(packet);
  EXPECT_TRUE(CheckSctpChecksum(packet));
  // Little-endian CRC-32C over the packet with the field zeroed.
  std::vector<uint8_t> zeroed = packet;
  zeroed[8] = zeroed[9] = zeroed[10] = zeroed[11] = 0;
  uint32_t crc = Crc32c(zeroed);
  EXPECT_EQ(packet[8], uint8_t(crc));
  EXPECT_EQ(packet[11], uint8_t(crc >> 24));
  // The first byte, both ends of the checksum field, the first byte after the header and the last
  // byte.
  for (size_t at : {0u, 8u, 11u, 12u, 39u}) {
    auto damaged = packet;
    damaged[at] ^= 0x10;
    EXPECT_FALSE(CheckSctpChecksum(damaged)) << at;
  }
  // Eleven bytes is one short of the header.
  EXPECT_FALSE(CheckSctpChecksum(std::vector<uint8_t>(11)));
}

}  // namespace
}  // namespace orvanta::rtc
