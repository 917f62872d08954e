#pragma once
// RTP header handling for the outgoing video track.
//
// The agent packetises VP8 itself and hands the track ready-made RTP packets with a
// payload type and SSRC of its own choosing. The peer connection parses each written
// packet with ParseRtp (refusing what is not RTP), puts the negotiated payload type and
// its sender's SSRC on it with RewriteRtp, and keeps sequence number, timestamp, marker
// and payload as they are. The parsed header gives the sequence number under which the
// protected packet goes into the NACK history and the timestamp and payload size that the
// sender report counts.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace orvanta::rtc {

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t header_size = 0;   // fixed header, CSRCs and header extension
  size_t payload_size = 0;  // without padding
  size_t padding_size = 0;
};

// Parses the header of one RTP packet (version 2), checking every length against the
// packet.
Result<RtpHeader> ParseRtp(std::span<const uint8_t> packet);

// Puts payload type and SSRC on a packet in place; everything else stays. An error, and
// no change, when the packet is not RTP or the payload type does not fit in 7 bits.
Result<RtpHeader> RewriteRtp(std::span<uint8_t> packet, uint8_t payload_type, uint32_t ssrc);

}  // namespace orvanta::rtc
