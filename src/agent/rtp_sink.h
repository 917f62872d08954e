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
  // Packets in order that leave together (the stack sends them with one system call where
  // it can). Each is written as by WriteRTP, all of them even after an error; returns the
  // first error. This default writes them one by one.
  virtual Error WriteRTPBatch(std::span<const std::span<const uint8_t>> packets) {
    Error first;
    for (const auto& packet : packets) {
      Error err = WriteRTP(packet);
      if (err && !first) first = std::move(err);
    }
    return first;
  }
};

}  // namespace orvanta::agent
