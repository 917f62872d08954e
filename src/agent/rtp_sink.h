#pragma once
// Where finished RTP packets go: the video track of the peer connection, as the paced
// track (agent/media) writes to it.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace orvanta::agent {

// The packets carry payload type 0 and SSRC 0; the track puts the negotiated ones on each.
class RtpSink {
 public:
  virtual ~RtpSink() = default;
  // One RTP packet. An error when it cannot be sent (not yet connected, closed); must
  // never block on the network.
  virtual Error WriteRTP(std::span<const uint8_t> packet) = 0;
};

}  // namespace orvanta::agent
