/*
 * Reads an RTP header's fields and sizes, checking each length before reading the bytes it covers.
 * RewriteRtp parses first and writes only on success, so a refused packet stays as it was.
 */
#include "rtc/layers/rtp.h"

#include "rtc/layers/rtp_bytes.h"

namespace orvanta::rtc {

Result<RtpHeader> ParseRtp(std::span<const uint8_t> packet) {
  constexpr size_t kFixed = 12;
  if (packet.size() < kFixed) return Fail("rtp: pakket te kort");
  const uint8_t* p = packet.data();
  if (p[0] >> 6 != 2) return Fail("rtp: onbekende versie");
  RtpHeader h;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7f;
  h.sequence = Get16(p + 2);
  h.timestamp = Get32(p + 4);
  h.ssrc = Get32(p + 8);
  // Four bytes per CSRC after the 12 fixed bytes, then the extension's 4 header bytes plus its
  // length in words: two CSRCs and a one-word extension give 28.
  size_t size = kFixed + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0f)};
  if (size > packet.size()) return Fail("rtp: CSRC-lijst langer dan het pakket");
  if (p[0] & 0x10) {
    if (size + 4 > packet.size()) return Fail("rtp: header-extensie langer dan het pakket");
    size += 4 + 4 * size_t{Get16(p + size + 2)};
    if (size > packet.size()) return Fail("rtp: header-extensie langer dan het pakket");
  }
  h.header_size = size;
  if (p[0] & 0x20) {
    h.padding_size = packet.back();
    // The last byte counts the padding including itself, so 0 is refused, and it may not reach
    // into the header.
    if (h.padding_size == 0 || h.padding_size > packet.size() - size) return Fail("rtp: ongeldige opvulling");
  }
  h.payload_size = packet.size() - size - h.padding_size;
  return h;
}

Result<RtpHeader> RewriteRtp(std::span<uint8_t> packet, uint8_t payload_type, uint32_t ssrc) {
  if (payload_type > 0x7f) return Fail("rtp: payload-type groter dan 127");
  auto h = ParseRtp(packet);
  if (!h) return h;
  packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | payload_type);
  Put32(packet.data() + 8, ssrc);
  h->payload_type = payload_type;
  h->ssrc = ssrc;
  return h;
}

}  // namespace orvanta::rtc
