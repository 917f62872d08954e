#pragma once
// Test code: reassembles VP8 frames from the RTP packets of our video track (payload
// descriptor of RFC 7741), so tests can check what a receiver gets. Packets are taken in
// arrival order; a frame with a gap in its sequence numbers is dropped and counted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace orvanta::rtc::testing {

struct Vp8Frame {
  uint32_t timestamp = 0;
  std::vector<uint8_t> data;  // the VP8 frame as the encoder made it
  bool keyframe = false;
  std::optional<uint16_t> picture_id;
};

// The payload descriptor at the start of a VP8 RTP payload.
struct Vp8Descriptor {
  bool start = false;  // S: first packet of a partition
  uint8_t partition = 0;
  std::optional<uint16_t> picture_id;
  size_t size = 0;  // bytes before the VP8 data
};
Result<Vp8Descriptor> ParseVp8Descriptor(std::span<const uint8_t> payload);

class Vp8Depacketizer {
 public:
  // Feeds one unprotected RTP packet; a frame when its last packet (marker) completes it.
  Result<std::optional<Vp8Frame>> Push(std::span<const uint8_t> rtp);
  size_t dropped_frames() const { return dropped_; }

 private:
  void Drop();

  std::optional<Vp8Frame> frame_;
  uint16_t next_sequence_ = 0;
  size_t dropped_ = 0;
};

}  // namespace orvanta::rtc::testing
