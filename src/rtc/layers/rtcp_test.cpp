/*
 * Checks ParseRtcp, AppendSenderReport, AppendSdesCname and IsRtcp against RTCP packets built byte
 * by byte. Packet, Words and Cat build one constant for each kind of packet. The tests join these
 * into compound datagrams and compare every parsed field. Malformed inputs overwrite single bytes
 * of the valid constants, a sweep over every cut of a compound packet checks that only cuts on
 * packet boundaries parse, and the writers' output is parsed back.
 */
#include "rtc/layers/rtcp.h"

#include <gtest/gtest.h>

#include "rtc/layers/rtp_bytes.h"

namespace orvanta::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// One RTCP packet around a body whose size is a multiple of 4.
Bytes Packet(uint8_t count, uint8_t type, const Bytes& body) {
  // The length field counts the 32-bit words after the header, which is body.size() / 4: an 8-byte
  // PLI body gives length 2 and a 12-byte packet. The first byte is version 2, with count in the
  // low five bits as a report count or feedback format.
  Bytes p(4 + body.size());
  p[0] = static_cast<uint8_t>(0x80 | count);
  p[1] = type;
  p[3] = static_cast<uint8_t>(body.size() / 4);  // every body here is under 1 KiB
  p[2] = static_cast<uint8_t>(body.size() / 4 >> 8);
  std::copy(body.begin(), body.end(), p.begin() + 4);
  return p;
}

// Each word is written big-endian as four bytes, so a body made with Words always has the size
// that Packet needs, a multiple of 4.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Append32(b, w);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A report block about SSRC 0x1111: 2/256 lost, cumulative -3, highest 70000, jitter 9,
// LSR 0x12345678, DLSR 0x10000.
const Bytes kBlock = Words({0x1111, 0x02fffffd, 70000, 9, 0x12345678, 0x10000});

// Sender report from 0xaaaa: NTP words 0xe1234567 and 0x80000000, RTP timestamp 90000, 10 packets,
// 12000 octets, then the one report block.
const Bytes kSr = Packet(1, 200, Cat({Words({0xaaaa, 0xe1234567, 0x80000000, 90000, 10, 12000}), kBlock}));
// Two chunks: the first one's null item falls on a word boundary, so three bytes of
// padding follow it.
const Bytes kSdes = Packet(2, 202, Cat({Words({0xaaaa}), {1, 2, 'a', 'b', 0, 0, 0, 0},  // CNAME, null, padding
                                        Words({0xbbbb}), {2, 1, 'x', 0}}));
// The reason length byte and 'bye' fill exactly one word, so no padding follows.
const Bytes kBye = Packet(1, 203, Cat({Words({0xaaaa}), {3, 'b', 'y', 'e'}}));
const Bytes kRr = Packet(1, 201, Cat({Words({0xcccc}), kBlock}));
// XR from 0xcccc: a type 4 block whose length is two words, followed by those two words, then a
// type 5 block of length zero.
const Bytes kXr = Packet(0, 207, Cat({Words({0xcccc}), Words({0x04000002, 1, 2}), Words({0x05000000})}));
// REMB: 2 SSRCs, exponent 3, mantissa 0x12345: 596520 bit/s.
const Bytes kRemb = Packet(15, 206, Cat({Words({0xcccc, 0}), {'R', 'E', 'M', 'B', 2, 3 << 2 | 1, 0x23, 0x45},
                                         Words({0xaaaa, 0xbbbb})}));
// NACK: 65534 with the next two, then 10 alone.
const Bytes kNack = Packet(1, 205, Words({0xcccc, 0xaaaa, 0xfffe0003, 0x000a0000}));
// PLI is format 1 of payload-specific feedback (206): sender 0xcccc, media 0xaaaa, no further
// words.
const Bytes kPli = Packet(1, 206, Words({0xcccc, 0xaaaa}));
// FIR is format 4 of 206 with media SSRC 0. Each entry is an SSRC plus a word whose top byte is
// the sequence number, here 7 and 8.
const Bytes kFir = Packet(4, 206, Words({0xcccc, 0, 0xaaaa, 0x07000000, 0xbbbb, 0x08000000}));
// Skipped: an APP packet and transport-wide feedback.
const Bytes kApp = Packet(0, 204, Words({0xcccc, 0x41424344}));
// Format 15 is REMB under type 206 but not under 205, so this packet is skipped while kRemb is
// parsed.
const Bytes kTwcc = Packet(15, 205, Words({0xcccc, 0xaaaa, 0, 0}));

TEST(RtcpTest, ParsesACompoundPacketOfEveryKind) {
  const Bytes data = Cat({kSr, kSdes, kBye, kRr, kXr, kRemb, kNack, kApp, kPli, kFir, kTwcc});
  auto parsed = ParseRtcp(data);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Eleven packets go in and nine come out, because kApp and kTwcc are skipped without error and
  // the rest keep their order.
  ASSERT_EQ(parsed->size(), 9u);

  const RtcpReportBlock block{0x1111, 2, -3, 70000, 9, 0x12345678, 0x10000};
  const auto& sr = std::get<RtcpSenderReport>((*parsed)[0]);
  // The two NTP words form one 64-bit value, high word first.
  EXPECT_EQ(sr, (RtcpSenderReport{0xaaaa, 0xe123456780000000ull, 90000, 10, 12000, {block}}));

  const auto& sdes = std::get<RtcpSdes>((*parsed)[1]);
  ASSERT_EQ(sdes.chunks.size(), 2u);
  EXPECT_EQ(sdes.chunks[0].ssrc, 0xaaaau);
  ASSERT_EQ(sdes.chunks[0].items.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].items[0].type, 1);
  EXPECT_EQ(sdes.chunks[0].items[0].text, "ab");
  EXPECT_EQ(sdes.chunks[1].ssrc, 0xbbbbu);
  EXPECT_EQ(sdes.chunks[1].items[0].text, "x");

  const auto& bye = std::get<RtcpBye>((*parsed)[2]);
  EXPECT_EQ(bye.ssrcs, std::vector<uint32_t>{0xaaaa});
  EXPECT_EQ(bye.reason, "bye");

  const auto& rr = std::get<RtcpReceiverReport>((*parsed)[3]);
  EXPECT_EQ(rr.ssrc, 0xccccu);
  EXPECT_EQ(rr.reports, std::vector<RtcpReportBlock>{block});

  const auto& xr = std::get<RtcpXr>((*parsed)[4]);
  EXPECT_EQ(xr.block_types, (std::vector<uint8_t>{4, 5}));

  const auto& remb = std::get<RtcpRemb>((*parsed)[5]);
  EXPECT_EQ(remb.bitrate, 0x12345u << 3);
  EXPECT_EQ(remb.ssrcs, (std::vector<uint32_t>{0xaaaa, 0xbbbb}));

  const auto& nack = std::get<RtcpNack>((*parsed)[6]);
  EXPECT_EQ(nack.sender_ssrc, 0xccccu);
  EXPECT_EQ(nack.media_ssrc, 0xaaaau);
  // 65534 with bitmask 0x0003 adds 65535 and then 0, so the list wraps past 65535.
  EXPECT_EQ(nack.lost, (std::vector<uint16_t>{65534, 65535, 0, 10}));

  const auto& pli = std::get<RtcpPli>((*parsed)[7]);
  EXPECT_EQ(pli.media_ssrc, 0xaaaau);

  const auto& fir = std::get<RtcpFir>((*parsed)[8]);
  ASSERT_EQ(fir.entries.size(), 2u);
  EXPECT_EQ(fir.entries[0].ssrc, 0xaaaau);
  EXPECT_EQ(fir.entries[0].sequence, 7);
  EXPECT_EQ(fir.entries[1].sequence, 8);
}

TEST(RtcpTest, ParsesReducedSizePacketsAndPadding) {
  for (const auto& lone : {kPli, kNack, kFir, kRemb}) {
    auto parsed = ParseRtcp(lone);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->size(), 1u);
  }
  // A PLI with one word of padding, as SRTCP senders may add.
  Bytes padded = Packet(1, 206, Words({0xcccc, 0xaaaa, 0x00000004}));
  // Sets the padding bit. The last byte, 4, marks the whole last word as padding and leaves the
  // 8-byte PLI body.
  padded[0] |= 0x20;
  auto parsed = ParseRtcp(padded);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(std::holds_alternative<RtcpPli>(parsed->at(0)));
  // Only unknown packets: valid, nothing to act on.
  parsed = ParseRtcp(Cat({kApp, kTwcc}));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->empty());
}

TEST(RtcpTest, RembSaturatesInsteadOfOverflowing) {
  Bytes remb = kRemb;
  // Byte 17 follows 'REMB' and the SSRC count. A mantissa of 0x32345 shifted by 63 cannot fit in
  // 64 bits.
  remb[17] = 63 << 2 | 3;  // exponent 63, mantissa 0x32345
  auto parsed = ParseRtcp(remb);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<RtcpRemb>(parsed->at(0)).bitrate, UINT64_MAX);
}

TEST(RtcpTest, RefusesMalformedLengths) {
  // The packet is taken by value, so each case edits its own copy of a constant.
  auto with = [](Bytes p, size_t i, uint8_t v) {
    p[i] = v;
    return p;
  };
  struct Case {
    const char* name;
    Bytes data;
  };
  // Offsets count from the packet start. In kSdes, byte 9 is the first item's length; in kBye,
  // byte 8 is the reason length; in kXr, byte 10 is the high byte of the first block's length; in
  // kRemb, byte 16 is the SSRC count.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than a header", {0x81, 206, 0}},
      {"version 1", with(kPli, 0, 0x41)},
      {"length beyond the datagram", with(kPli, 3, 3)},
      {"second packet's length beyond the datagram", Cat({kPli, with(kPli, 3, 9)})},
      {"trailing bytes after the last packet", Cat({kPli, {0x80, 0xc9}})},
      {"padding of zero", with(with(kPli, 0, 0xa1), 11, 0)},
      {"padding beyond the body", with(with(kPli, 0, 0xa1), 11, 9)},
      {"sender report with more blocks than bytes", with(kSr, 0, 0x82)},
      {"receiver report with more blocks than bytes", with(kRr, 0, 0x82)},
      {"sender report without its sender info", Packet(0, 200, Words({1, 2}))},
      {"receiver report without SSRC", Packet(0, 201, {})},
      {"SDES with more chunks than bytes", with(kSdes, 0, 0x83)},
      {"SDES item longer than the packet", with(kSdes, 9, 40)},
      {"SDES chunk without its null item", Packet(1, 202, Cat({Words({1}), {1, 2, 'a', 'b'}}))},
      {"BYE with more SSRCs than bytes", with(kBye, 0, 0x83)},
      {"BYE reason longer than the packet", with(kBye, 8, 4)},
      {"XR block longer than the packet", with(kXr, 10, 9)},
      {"XR without SSRC", Packet(0, 207, {})},
      {"feedback without media SSRC", Packet(1, 206, Words({1}))},
      {"NACK entry cut short by padding", with(Packet(1, 205, Words({1, 2, 3, 2})), 0, 0xa1)},
      {"FIR entry cut short", Packet(4, 206, Words({1, 0, 2}))},
      {"REMB with more SSRCs than bytes", with(kRemb, 16, 3)},
      {"REMB without its bitrate", Packet(15, 206, Cat({Words({1, 0}), {'R', 'E', 'M', 'B'}}))},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRtcp(c.data)) << c.name;

  // Every cut of a valid compound packet either ends on a packet boundary or is refused.
  const Bytes compound = Cat({kSr, kSdes, kNack, kRemb});
  // Cuts at these offsets leave whole packets. The full size is not listed because the loop stops
  // before it.
  const std::vector<size_t> boundaries = {kSr.size(), kSr.size() + kSdes.size(),
                                          kSr.size() + kSdes.size() + kNack.size()};
  for (size_t n = 1; n < compound.size(); ++n) {
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    // A cut inside a packet leaves a length field reaching past the end, so only the listed
    // offsets may succeed.
    EXPECT_EQ(ParseRtcp(std::span(compound).first(n)).has_value(), boundary) << "cut at " << n;
  }
}

TEST(RtcpTest, WritesSenderReportsAndCnamesThatParseBack) {
  const RtcpSenderReport sr{0x01020304, 0xe1234567abcdef01ull, 123456, 77, 99999, {}};
  // Lengths 0 to 5 cover every remainder mod 4 of the SDES chunk, which holds SSRC, type, length,
  // text and at least one null rounded up to a word. A length of 300 passes the 255-byte limit.
  for (const size_t len : {0, 1, 2, 3, 4, 5, 36, 300}) {
    const std::string cname(len, 'c');
    Bytes out;
    AppendSenderReport(out, sr);
    AppendSdesCname(out, sr.ssrc, cname);
    EXPECT_EQ(out.size() % 4, 0u);
    auto parsed = ParseRtcp(out);
    ASSERT_TRUE(parsed) << "CNAME of " << len << ": " << parsed.error().text();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(std::get<RtcpSenderReport>(parsed->at(0)), sr);
    const auto& sdes = std::get<RtcpSdes>(parsed->at(1));
    ASSERT_EQ(sdes.chunks.size(), 1u);
    EXPECT_EQ(sdes.chunks[0].ssrc, sr.ssrc);
    ASSERT_EQ(sdes.chunks[0].items.size(), 1u);
    EXPECT_EQ(sdes.chunks[0].items[0].type, 1);
    // The 300-byte CNAME comes back cut to its first 255 bytes.
    EXPECT_EQ(sdes.chunks[0].items[0].text, cname.substr(0, 255));
  }
}

TEST(RtcpTest, TellsRtcpFromRtp) {
  struct Case {
    Bytes data;
    bool rtcp;
  };
  // Only the second byte decides: 191 and 224 (0xe0) fall just outside 192 to 223, and a lone byte
  // is never RTCP.
  for (const auto& c : {Case{{0x80, 200}, true}, Case{{0x81, 206}, true}, Case{{0x80, 223}, true},
                        Case{{0x80, 96}, false}, Case{{0x80, 0xe0}, false}, Case{{0x80, 191}, false},
                        Case{{0x80}, false}}) {
    EXPECT_EQ(IsRtcp(c.data), c.rtcp) << int(c.data.size() > 1 ? c.data[1] : -1);
  }
}

}  // namespace
}  // namespace orvanta::rtc
