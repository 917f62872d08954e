#pragma once
// Test code: a synthetic VP8 stream for the video interop tests. Each frame is a known
// picture (bright left half, dark right half, a bar that moves), encoded with libvpx and
// cut into RTP packets of at most 1200 bytes with the VP8 payload descriptor and a 15-bit
// picture id.

#include <cstdint>
#include <memory>
#include <vector>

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
  uint16_t sequence_ = 1000, picture_id_ = 0;
  uint32_t timestamp_ = 90000;
};

}  // namespace orvanta::rtc::testing
