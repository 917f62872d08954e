// The media loop over the test platform's synthetic screen and the real VP8 encoder: what
// the track sends is reassembled by the test depacketizer and, natively, decoded.

#include <gtest/gtest.h>

#include <mutex>

#include "agent/media/media_loop.h"
#include "agent/media/testing/sim_clock.h"
#include "rtc/testing/vp8_depacketizer.h"
#include "testplat/screen.h"

#ifndef _WIN32
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#endif

namespace orvanta::agent {
namespace {

using std::chrono::milliseconds;
using testing::SimClock;

class DepacketizingSink final : public RtpSink {
 public:
  Error WriteRTP(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    auto frame = depacketizer_.Push(packet);
    if (!frame) return frame.error();
    if (*frame) frames_.push_back(std::move(**frame));
    return {};
  }
  std::vector<rtc::testing::Vp8Frame> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mu_;
  rtc::testing::Vp8Depacketizer depacketizer_;
  std::vector<rtc::testing::Vp8Frame> frames_;
};

// The size in a VP8 key frame's header; {0, 0} for an inter frame.
std::pair<int, int> KeyFrameSize(const std::vector<uint8_t>& d) {
  // A frame counts as a key frame when it has at least 10 bytes, bit 0 of the first byte is clear
  // and bytes 3 to 5 hold the VP8 key-frame start code. Width and height are the low 14 bits of
  // the little-endian pairs after it, for example 0x40 0x01 giving 320.
  if (d.size() < 10 || (d[0] & 1) != 0 || d[3] != 0x9d || d[4] != 0x01 || d[5] != 0x2a) return {0, 0};
  return {(d[6] | d[7] << 8) & 0x3fff, (d[8] | d[9] << 8) & 0x3fff};
}

#ifndef _WIN32
// Decodes frames in order and gives the mean luma of the left and right halves of the last.
class Decoder {
 public:
  // A failed init leaves ok_ false, so Decode returns false for every frame and the test fails
  // there.
  Decoder() { ok_ = vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK; }
  ~Decoder() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  // Decoded pictures; false on a decoding error.
  bool Decode(const std::vector<uint8_t>& data) {
    if (!ok_ || vpx_codec_decode(&ctx_, data.data(), static_cast<unsigned>(data.size()), nullptr, 0)) return false;
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter)) {
      w = static_cast<int>(img->d_w);
      h = static_cast<int>(img->d_h);
      double l = 0, r = 0;
      for (int y = 0; y < h / 2; ++y) {  // the upper half: the bar is in the lower quarter
        const uint8_t* row = img->planes[0] + y * img->stride[0];
        for (int x = 0; x < w / 2 - 8; ++x) l += row[x];
        for (int x = w / 2 + 8; x < w; ++x) r += row[x];
      }
      // Only columns more than 8 from the middle count. At 320x240 that is 120 rows of 152 columns
      // on each side, 18,240 pixels per mean. For an odd width the right half has one column more.
      left = l / ((h / 2) * (w / 2 - 8));
      right = r / ((h / 2) * (w - w / 2 - 8));
      ++pictures;
    }
    return true;
  }
  int w = 0, h = 0, pictures = 0;
  double left = 0, right = 0;

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};
#endif

// Sinks packets from the media loop's worker, which writes packets while the test calls Take, so
// both go through the mutex. A depacketizer error is handed back to the track as a write error.
// Take swaps the list out, so each call returns only the frames completed since the previous one.
TEST(ScreenStream, SyntheticScreenReachesTheReceiverAndFollowsTheMonitor) {
  // With a closed clock the loop stands still until RunFor. It passes only when the worker has
  // parked beyond 500 simulated ms, which at 30 frames a second gives at least 15 frames.
  SimClock clock(false);
  testplat::Screen screen({{0, 320, 240, true}, {1, 240, 160, false}}, clock);
  auto sink = std::make_shared<DepacketizingSink>();
  MediaLoop loop(screen, std::make_shared<PacedTrack>(sink, clock), nullptr, clock);
  loop.Start();
  ASSERT_TRUE(clock.RunFor(milliseconds(500)));
  auto frames = sink->Take();
  ASSERT_GE(frames.size(), 15u);
  EXPECT_EQ(KeyFrameSize(frames[0].data), std::make_pair(320, 240));
  EXPECT_EQ(screen.injector().Events().front(), "monitor 0");

  // Both changes land between RunFor calls, at a known moment. The event list shows the capturer
  // and encoder closed and reopened at 240x160, 15 fps, 800 kbit/s, each start beginning with a
  // key frame.
  loop.SetMonitor(1);
  loop.SetRate(15, 800);
  ASSERT_TRUE(clock.RunFor(milliseconds(500)));
  auto after = sink->Take();
  ASSERT_GE(after.size(), 5u);
  EXPECT_EQ(KeyFrameSize(after[0].data), std::make_pair(240, 160));
  EXPECT_EQ(screen.events().Events(),
            (std::vector<std::string>{"capturer 0", "encoder 320x240 30 2500", "key frame", "close encoder",
                                      "close capturer 0", "capturer 1", "encoder 240x160 15 800", "key frame"}));
  loop.Stop();

#ifndef _WIN32
  // One decoder takes the second run's frames after the first. Decoding succeeds across the size
  // change because that run starts with a key frame.
  Decoder decoder;
  for (auto& f : frames) ASSERT_TRUE(decoder.Decode(f.data));
  EXPECT_EQ(decoder.pictures, static_cast<int>(frames.size()));
  EXPECT_EQ(std::make_pair(decoder.w, decoder.h), std::make_pair(320, 240));
  EXPECT_NEAR(decoder.left, testplat::Screen::kBright, 8);
  EXPECT_NEAR(decoder.right, testplat::Screen::kDark, 8);
  for (auto& f : after) ASSERT_TRUE(decoder.Decode(f.data));
  EXPECT_EQ(std::make_pair(decoder.w, decoder.h), std::make_pair(240, 160));
  EXPECT_NEAR(decoder.left, testplat::Screen::kBright, 8);
  EXPECT_NEAR(decoder.right, testplat::Screen::kDark, 8);
#endif
}

// With the screen still, only a frame about every second goes out. Once it moves, 500 ms at 30 fps
// gives at least 14.
TEST(ScreenStream, StillScreenWaitsForAChange) {
  SimClock clock(false);
  testplat::Screen screen({{0, 64, 48, true}}, clock);
  screen.SetMoving(false);
  auto sink = std::make_shared<DepacketizingSink>();
  MediaLoop loop(screen, std::make_shared<PacedTrack>(sink, clock), nullptr, clock);
  loop.Start();
  ASSERT_TRUE(clock.RunFor(milliseconds(2500)));
  EXPECT_EQ(sink->Take().size(), 3u);  // at 0, about 1 s and about 2 s
  screen.SetMoving(true);
  ASSERT_TRUE(clock.RunFor(milliseconds(500)));
  EXPECT_GE(sink->Take().size(), 14u);
  loop.Stop();
}

}  // namespace
}  // namespace orvanta::agent
