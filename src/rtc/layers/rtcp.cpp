/*
 * Parses compound RTCP datagrams into RtcpPacket values, and writes sender reports and SDES CNAME
 * packets. ParseRtcp walks the sub-packets by their length field, strips padding and dispatches on
 * packet type. For feedback it also dispatches on the format carried in the count bits. Each
 * parser bounds-checks its body, and any failure fails the whole datagram, while types and formats
 * it does not know are skipped without error.
 */
#include "rtc/layers/rtcp.h"

#include <algorithm>
#include <limits>

#include "rtc/layers/rtp_bytes.h"

namespace orvanta::rtc {

namespace {

constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kRtpFeedback = 205, kPsFeedback = 206, kXr = 207;
// NACK and PLI share format 1; the packet type tells them apart.
constexpr uint8_t kFmtNack = 1, kFmtPli = 1, kFmtFir = 4, kFmtAfb = 15;
constexpr size_t kReportBlockSize = 24;

RtcpReportBlock ReadReportBlock(const uint8_t* p) {
  RtcpReportBlock b;
  b.ssrc = Get32(p);
  b.fraction_lost = p[4];
  // The count is a 24-bit two's complement value: 0xFFFFFF becomes -1, and 0x000005 stays 5.
  uint32_t lost = uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
  b.cumulative_lost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
  b.highest_sequence = Get32(p + 8);
  b.jitter = Get32(p + 12);
  b.last_sr = Get32(p + 16);
  b.delay_since_last_sr = Get32(p + 20);
  return b;
}

Result<std::vector<RtcpReportBlock>> ReadReportBlocks(std::span<const uint8_t> body, unsigned count) {
  // count is at most 31, from the five header bits, so the product cannot overflow. Bytes after
  // the blocks are ignored.
  if (body.size() < count * kReportBlockSize) return Fail("rtcp: meer rapportblokken dan het pakket bevat");
  std::vector<RtcpReportBlock> blocks;
  blocks.reserve(count);
  for (unsigned i = 0; i < count; ++i) blocks.push_back(ReadReportBlock(body.data() + i * kReportBlockSize));
  return blocks;
}

Result<RtcpPacket> ParseSenderReport(std::span<const uint8_t> body, unsigned count) {
  // The 24-byte sender info holds the SSRC, the 64-bit NTP time in two words, the RTP timestamp,
  // and the packet and octet counts; report blocks follow.
  if (body.size() < 24) return Fail("rtcp: zendrapport te kort");
  RtcpSenderReport sr;
  sr.ssrc = Get32(body.data());
  sr.ntp_time = uint64_t{Get32(body.data() + 4)} << 32 | Get32(body.data() + 8);
  sr.rtp_timestamp = Get32(body.data() + 12);
  sr.packet_count = Get32(body.data() + 16);
  sr.octet_count = Get32(body.data() + 20);
  auto blocks = ReadReportBlocks(body.subspan(24), count);
  if (!blocks) return Fail(blocks.error());
  sr.reports = std::move(*blocks);
  return sr;
}

Result<RtcpPacket> ParseReceiverReport(std::span<const uint8_t> body, unsigned count) {
  if (body.size() < 4) return Fail("rtcp: ontvangstrapport te kort");
  RtcpReceiverReport rr;
  rr.ssrc = Get32(body.data());
  auto blocks = ReadReportBlocks(body.subspan(4), count);
  if (!blocks) return Fail(blocks.error());
  rr.reports = std::move(*blocks);
  return rr;
}

Result<RtcpPacket> ParseSdes(std::span<const uint8_t> body, unsigned count) {
  RtcpSdes sdes;
  size_t pos = 0;
  for (unsigned i = 0; i < count; ++i) {
    // pos never passes body.size() here, so the subtraction cannot wrap.
    if (body.size() - pos < 4) return Fail("rtcp: SDES-blok te kort");
    RtcpSdes::Chunk chunk;
    chunk.ssrc = Get32(body.data() + pos);
    pos += 4;
    for (;;) {
      if (pos >= body.size()) return Fail("rtcp: SDES-blok niet afgesloten");
      const uint8_t type = body[pos];
      if (type == 0) {
        // Rounds up past the null byte to the next multiple of four, counted from the body start:
        // a null at 12 gives 16, and a null at 13 also gives 16.
        pos = (pos + 4) & ~size_t{3};  // the null item and padding up to the next word
        if (pos > body.size()) return Fail("rtcp: SDES-blok niet afgesloten");
        break;
      }
      // The first test makes sure the length byte exists before it is read; the second makes sure
      // its text fits.
      if (body.size() - pos < 2 || body.size() - pos - 2 < body[pos + 1]) return Fail("rtcp: SDES-item te lang");
      const uint8_t len = body[pos + 1];
      chunk.items.push_back({type, std::string(reinterpret_cast<const char*>(body.data() + pos + 2), len)});
      pos += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

Result<RtcpPacket> ParseBye(std::span<const uint8_t> body, unsigned count) {
  // count SSRCs come first; anything after them is an optional reason, given as a length byte and
  // text.
  if (body.size() < 4 * size_t{count}) return Fail("rtcp: BYE te kort");
  RtcpBye bye;
  for (unsigned i = 0; i < count; ++i) bye.ssrcs.push_back(Get32(body.data() + 4 * i));
  const auto rest = body.subspan(4 * size_t{count});
  if (!rest.empty()) {
    // rest is non-empty here, so rest.size() - 1 cannot wrap.
    if (rest.size() - 1 < rest[0]) return Fail("rtcp: BYE-reden te lang");
    bye.reason.assign(reinterpret_cast<const char*>(rest.data() + 1), rest[0]);
  }
  return bye;
}

Result<RtcpPacket> ParseXr(std::span<const uint8_t> body) {
  if (body.size() < 4) return Fail("rtcp: XR te kort");
  RtcpXr xr;
  xr.ssrc = Get32(body.data());
  size_t pos = 4;
  while (pos < body.size()) {
    if (body.size() - pos < 4) return Fail("rtcp: XR-blok te kort");
    // The third and fourth bytes of each XR block hold its length in words after its four-byte
    // header. Only each block's type byte is kept.
    const size_t size = 4 + 4 * size_t{Get16(body.data() + pos + 2)};
    if (size > body.size() - pos) return Fail("rtcp: XR-blok langer dan het pakket");
    xr.block_types.push_back(body[pos]);
    pos += size;
  }
  return xr;
}

Result<RtcpPacket> ParseNack(uint32_t sender, uint32_t media, std::span<const uint8_t> fci) {
  if (fci.size() % 4 != 0) return Fail("rtcp: NACK-lengte geen veelvoud van 4");
  RtcpNack nack{sender, media, {}};
  for (size_t i = 0; i < fci.size(); i += 4) {
    const uint16_t pid = Get16(fci.data() + i);
    const uint16_t blp = Get16(fci.data() + i + 2);
    nack.lost.push_back(pid);
    // Bit i of the mask marks pid + i + 1 as lost, wrapping at 16 bits: pid 100 with mask 0x0005
    // gives 100, 101 and 103.
    for (int bit = 0; bit < 16; ++bit) {
      if (blp & (1u << bit)) nack.lost.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
  }
  return nack;
}

Result<RtcpPacket> ParseFir(uint32_t sender, std::span<const uint8_t> fci) {
  if (fci.size() % 8 != 0) return Fail("rtcp: FIR-lengte geen veelvoud van 8");
  RtcpFir fir{sender, {}};
  // Each 8-byte entry is an SSRC and a command sequence number; its last three bytes are not read.
  for (size_t i = 0; i < fci.size(); i += 8) fir.entries.push_back({Get32(fci.data() + i), fci[i + 4]});
  return fir;
}

bool IsRemb(std::span<const uint8_t> fci) {
  return fci.size() >= 4 && fci[0] == 'R' && fci[1] == 'E' && fci[2] == 'M' && fci[3] == 'B';
}

Result<RtcpPacket> ParseRemb(uint32_t sender, std::span<const uint8_t> fci) {
  if (fci.size() < 8) return Fail("rtcp: REMB te kort");
  // After the REMB tag come the SSRC count, then a 6-bit exponent and an 18-bit mantissa across
  // the next three bytes. The bitrate is mantissa << exponent, for example 1000 << 3 = 8000.
  const unsigned count = fci[4];
  if (fci.size() - 8 < 4 * size_t{count}) return Fail("rtcp: REMB noemt meer SSRC's dan het pakket bevat");
  const unsigned exponent = fci[5] >> 2;
  const uint64_t mantissa = uint64_t{fci[5] & 3u} << 16 | uint64_t{fci[6]} << 8 | fci[7];
  // In the check below, exponent > 0 keeps the shift by 64 - exponent under 64. Mantissa 0x3FFFF
  // with exponent 47 leaves 1 after >> 17, so it saturates.
  RtcpRemb remb{sender, 0, {}};
  // An exponent that pushes the mantissa past 64 bits saturates.
  remb.bitrate = (mantissa != 0 && exponent > 0 && (mantissa >> (64 - exponent)) != 0)
                     ? std::numeric_limits<uint64_t>::max()
                     : mantissa << exponent;
  for (unsigned i = 0; i < count; ++i) remb.ssrcs.push_back(Get32(fci.data() + 8 + 4 * i));
  return remb;
}

}  // namespace

bool IsRtcp(std::span<const uint8_t> datagram) {
  if (datagram.size() < 2) return false;
  const uint8_t type = datagram[1];
  // Second-byte values 192 to 223 mark RTCP when it shares a port with RTP.
  return type >= 192 && type <= 223;
}

Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> data) {
  // An empty datagram fails. A datagram made only of unknown packets gives an empty list.
  if (data.empty()) return Fail("rtcp: leeg pakket");
  std::vector<RtcpPacket> out;
  while (!data.empty()) {
    if (data.size() < 4) return Fail("rtcp: kopregel te kort");
    if (data[0] >> 6 != 2) return Fail("rtcp: onbekende versie");
    // The length field counts 32-bit words minus one, so 6 means 28 bytes.
    const size_t size = 4 * (size_t{Get16(data.data() + 2)} + 1);
    if (size > data.size()) return Fail("rtcp: lengte langer dan het pakket");
    const unsigned count = data[0] & 0x1f;
    const uint8_t type = data[1];
    std::span<const uint8_t> body = data.subspan(4, size - 4);
    // With the padding bit set, the last byte gives the padding length, itself included. It must
    // be nonzero and fit within the body.
    if (data[0] & 0x20) {
      const uint8_t padding = data[size - 1];
      if (padding == 0 || padding > body.size()) return Fail("rtcp: ongeldige opvulling");
      body = body.first(body.size() - padding);
    }
    // data moves on before dispatch, so the continue for an unknown packet still reaches the next
    // one.
    data = data.subspan(size);

    // This is a placeholder that only known types overwrite; unknown types continue before it is
    // read.
    Result<RtcpPacket> packet = Fail("");
    bool known = true;
    switch (type) {
      case kSr: packet = ParseSenderReport(body, count); break;
      case kRr: packet = ParseReceiverReport(body, count); break;
      case kSdes: packet = ParseSdes(body, count); break;
      case kBye: packet = ParseBye(body, count); break;
      case kXr: packet = ParseXr(body); break;
      case kRtpFeedback:
      case kPsFeedback: {
        // Feedback bodies start with the sender and media SSRCs, and the count bits carry the
        // format.
        if (body.size() < 8) return Fail("rtcp: terugkoppeling te kort");
        const uint32_t sender = Get32(body.data()), media = Get32(body.data() + 4);
        const auto fci = body.subspan(8);
        if (type == kRtpFeedback && count == kFmtNack) {
          packet = ParseNack(sender, media, fci);
        } else if (type == kPsFeedback && count == kFmtPli) {
          packet = RtcpPli{sender, media};
        } else if (type == kPsFeedback && count == kFmtFir) {
          packet = ParseFir(sender, fci);
        } else if (type == kPsFeedback && count == kFmtAfb && IsRemb(fci)) {
          packet = ParseRemb(sender, fci);
        } else {
          known = false;
        }
        break;
      }
      default: known = false;
    }
    if (!known) continue;
    if (!packet) return Fail(packet.error());
    out.push_back(std::move(*packet));
  }
  return out;
}

void AppendSenderReport(std::vector<uint8_t>& out, const RtcpSenderReport& sr) {
  // 0x80 is version 2, no padding and zero report blocks; no blocks are written.
  out.push_back(0x80);
  out.push_back(kSr);
  Append16(out, 6);  // 28 bytes: 7 words
  Append32(out, sr.ssrc);
  Append32(out, static_cast<uint32_t>(sr.ntp_time >> 32));
  Append32(out, static_cast<uint32_t>(sr.ntp_time));
  Append32(out, sr.rtp_timestamp);
  Append32(out, sr.packet_count);
  Append32(out, sr.octet_count);
}

void AppendSdesCname(std::vector<uint8_t>& out, uint32_t ssrc, const std::string& cname) {
  // The item length is one byte, so longer names are cut at 255.
  const size_t len = std::min<size_t>(cname.size(), 255);
  // ssrc, type, length, text, then the null item and padding to a word boundary.
  const size_t chunk = (4 + 2 + len + 1 + 3) & ~size_t{3};
  // 0x81 is version 2 with one chunk. The length field equals chunk / 4, because the 4-byte header
  // is the one word it leaves out. A 16-byte name gives chunk (4+2+16+1+3) & ~3 = 24.
  out.push_back(0x81);
  out.push_back(kSdes);
  Append16(out, static_cast<uint16_t>(chunk / 4));
  Append32(out, ssrc);
  // Item type 1 is CNAME.
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(len));
  // The zeros are the null item and the padding: 24 - 6 - 16 = 2 for a 16-byte name.
  out.resize(out.size() + (chunk - 6 - len), 0);
}

}  // namespace orvanta::rtc
