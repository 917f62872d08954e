#pragma once
// The outgoing video track of a peer connection and its RTP sender.
//
// The agent packetises VP8 itself and writes ready-made RTP packets: the track puts the
// negotiated payload type and its SSRC on each packet, protects it and sends it on the
// selected ICE pair. Nothing is sent before the connection is up (an error) or after
// close (an error); write never waits for the network. write_batch hands several packets
// to the network together (one system call where the system has one for it). Picture-loss and full-picture
// requests from the console for this track are read with read_rtcp.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp_packet.h"

namespace orvanta::rtc {

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;

  virtual uint32_t ssrc() const = 0;
  virtual uint8_t payload_type() const = 0;
  // One RTP packet (version 2). The payload type and SSRC are replaced; sequence number,
  // timestamp, marker and payload stay.
  virtual Error write(std::span<const uint8_t> packet) = 0;
  // Packets in order, each treated as write treats it; they leave together. Every packet
  // is tried; the first error is returned.
  virtual Error write_batch(std::span<const std::span<const uint8_t>> packets) = 0;
  // Waits for the next feedback for this track (PLI or FIR); an error once closed.
  virtual Result<std::vector<RtcpPacket>> read_rtcp() = 0;
};

}  // namespace orvanta::rtc
