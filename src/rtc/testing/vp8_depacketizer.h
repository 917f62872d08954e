#pragma once
// Test code: reassembles VP8 frames from the RTP packets of our video track (payload
// descriptor of RFC 7741), so tests can check what a receiver gets. Packets may arrive in
// any order, as retransmissions do: a frame is delivered once its packets from the first
// (start bit, partition 0) to the last (marker) are all there.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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
  // Frames still missing packets that are kept waiting for them (retransmissions arrive
  // late); beyond this the oldest is given up.
  static constexpr size_t kMaxPending = 32;

  // Feeds one unprotected RTP packet, in any order; the frame it completes, if any. A
  // packet of a frame already delivered or given up is ignored.
  Result<std::optional<Vp8Frame>> Push(std::span<const uint8_t> rtp);
  // Frames given up incomplete.
  size_t dropped_frames() const { return dropped_; }
  size_t pending_frames() const { return pending_.size(); }

 private:
  struct Part {
    bool start = false, marker = false;
    std::optional<uint16_t> picture_id;
    std::vector<uint8_t> data;
  };
  using Parts = std::map<uint16_t, Part>;  // by sequence number
  std::optional<Vp8Frame> TryComplete(uint32_t timestamp, const Parts& parts) const;
  void Finish(uint32_t timestamp);

  std::map<uint32_t, Parts> pending_;  // by RTP timestamp
  std::deque<uint32_t> finished_;      // timestamps delivered or given up, newest last
  size_t dropped_ = 0;
};

}  // namespace orvanta::rtc::testing
