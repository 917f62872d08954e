#pragma once
// Test code: a synthetic VP8 stream for the video interop tests. Each frame is a known
// picture (bright left half, dark right half, a bar that moves), encoded with libvpx and
// cut into RTP packets by the agent's VP8 packetizer (at most 1200 bytes, the VP8 payload
// descriptor with a 15-bit picture id), so the consoles decode what the agent sends.

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/media/paced_track.h"

namespace orvanta::rtc::testing {

class Vp8Stream {
 public:
  static constexpr int kWidth = 320, kHeight = 240;
  static constexpr size_t kMaxPacket = 1200;

  Vp8Stream();
  ~Vp8Stream();
  Vp8Stream(const Vp8Stream&) = delete;
  Vp8Stream& operator=(const Vp8Stream&) = delete;

  bool ok() const { return ok_; }
  // The RTP packets of the next frame (payload type and SSRC 0: the track puts its own).
  // A key frame when asked for, and always first.
  std::vector<std::vector<uint8_t>> NextFrame(bool key_frame);

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
  bool ok_ = false;
  int frame_ = 0;
  agent::Vp8Packetizer packetizer_{{.sequence = 1000, .timestamp = 90000, .picture_id = 0}};
};

}  // namespace orvanta::rtc::testing
