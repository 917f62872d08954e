/*
 * Unit tests for Vp8Encoder and FrameTimes. Picture builds a contiguous I420 image that changes
 * from frame to frame. keyFrameSize reads the dimensions back out of an encoded key frame, and
 * FakeClock drives presentation times where timing matters. Off Windows, a libvpx decoder
 * round-trips the frames, and psnr scores the decoded luma against the source.
 */
#include "codec/vp8_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#ifndef _WIN32
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#endif

namespace orvanta::codec {
namespace {

// A contiguous I420 picture: a gradient with a moving box, like a window being dragged.
struct Picture {
  int w, h;
  std::vector<uint8_t> buf;
  // Y first, then U and V at a quarter of Y's size each: for 320x240 that is 76800 + 19200 + 19200
  // = 115200 bytes.
  Picture(int w_, int h_, int shift) : w(w_), h(h_), buf(size_t(w_) * h_ * 3 / 2) {
    uint8_t* y = buf.data();
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        // An 80x60 box that moves right by shift columns, so successive pictures differ. The
        // background is a diagonal gradient with values from 16 to 215.
        const bool box = c >= 40 + shift && c < 120 + shift && r >= 30 && r < 90;
        y[r * w + c] = box ? 220 : uint8_t(16 + (r + c) % 200);
      }
    for (size_t i = size_t(w) * h; i < buf.size(); ++i) buf[i] = uint8_t(100 + i % 50);
  }
  agent::Frame frame() const {
    agent::Frame f;
    f.W = w;
    f.H = h;
    f.Y = buf.data();
    f.U = buf.data() + size_t(w) * h;
    // V starts (w/2)*(h/2) bytes after U, and both chroma planes use stride w/2.
    f.V = f.U + size_t(w / 2) * (h / 2);
    f.StrideY = w;
    f.StrideU = w / 2;
    return f;
  }
};

// The size written in a VP8 key frame's header.
std::pair<int, int> keyFrameSize(const Bytes& d) {
  // Input that is too short, a non-key frame (bit 0 of the first byte set), or other bytes at
  // positions 3 to 5 gives {0,0}.
  if (d.size() < 10 || (d[0] & 1) != 0 || d[3] != 0x9d || d[4] != 0x01 || d[5] != 0x2a) return {0, 0};
  // Width and height are little-endian 14-bit values; the top two bits of each byte pair are
  // masked off.
  return {(d[6] | d[7] << 8) & 0x3fff, (d[8] | d[9] << 8) & 0x3fff};
}

TEST(Vp8Encoder, EncodesKeyFramesOnRequestWithThePictureSize) {
  FakeClock clock;
  auto enc = Vp8Encoder::Open({.w = 320, .h = 240, .kbps = 800, .threads = 1}, clock);
  ASSERT_TRUE(enc) << enc.error().text();
  std::vector<Bytes> frames;
  for (int i = 0; i < 6; ++i) {
    clock.Advance(std::chrono::milliseconds(33));
    Picture p(320, 240, i * 4);
    auto r = (*enc)->Encode(p.frame(), i == 4);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->data.empty());
    // Frame 0 must be a key frame because it is the encoder's first, and frame 4 because it is
    // forced; the rest must not be key frames.
    EXPECT_EQ(r->key, i == 0 || i == 4) << i;
    if (r->key) {
      EXPECT_EQ(keyFrameSize(r->data), std::make_pair(320, 240));
    }
  }
  (*enc)->Close();
  (*enc)->Close();
  // Closing twice is harmless, and encoding after Close fails because the Impl is gone.
  Picture p(320, 240, 0);
  EXPECT_FALSE((*enc)->Encode(p.frame(), false));
}

TEST(Vp8Encoder, RefusesAPictureOfAnotherSize) {
  auto enc = Vp8Encoder::Open({.w = 320, .h = 240, .kbps = 800});
  ASSERT_TRUE(enc);
  Picture p(160, 120, 0);
  auto r = (*enc)->Encode(p.frame(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encoderen mislukt (code -1)");
  agent::Frame empty;
  empty.W = 320;
  empty.H = 240;
  // A frame of the right size but with null planes is refused as well.
  EXPECT_FALSE((*enc)->Encode(empty, false));
}

TEST(Vp8Encoder, OpeningFailsForAnImpossibleSize) {
  auto enc = Vp8Encoder::Open({.w = 0, .h = 0, .kbps = 800});
  ASSERT_FALSE(enc);
  // A 0x0 size still gets libvpx's defaults, but initialisation refuses it, so the code is -3
  // rather than -2.
  EXPECT_EQ(enc.error().text(), "VP8-encoder niet te starten (code -3)");
}

TEST(Vp8Encoder, ThreadsDecideTheTokenPartitions) {
  auto one = Vp8Encoder::Open({.w = 64, .h = 64, .kbps = 300, .threads = 1});
  auto four = Vp8Encoder::Open({.w = 64, .h = 64, .kbps = 300, .threads = 4});
  ASSERT_TRUE(one && four);
  EXPECT_EQ((*one)->Threads(), 1);
  EXPECT_EQ((*one)->TokenPartitions(), 0);
  EXPECT_EQ((*four)->Threads(), 4);
  EXPECT_EQ((*four)->TokenPartitions(), 1);
  (*four)->SetRate(30, 1200);  // accepted without a result
}

TEST(FrameTimes, StrictlyIncreasingMillisecondsFirstLasting33) {
  const MonoTime start{std::chrono::seconds(100)};
  FrameTimes t(start);
  auto a = t.Next(start + std::chrono::microseconds(5500));
  EXPECT_EQ(a.pts, 5);
  EXPECT_EQ(a.duration, 33);
  auto b = t.Next(start + std::chrono::microseconds(5900));  // same millisecond
  EXPECT_EQ(b.pts, 6);
  EXPECT_EQ(b.duration, 1);
  auto c = t.Next(start + std::chrono::milliseconds(256));
  EXPECT_EQ(c.pts, 256);
  EXPECT_EQ(c.duration, 250);
  // Going back to start gives pts 0, which is not above 256, so 257 is used.
  auto d = t.Next(start);  // a clock that went back
  EXPECT_EQ(d.pts, 257);
}

#ifndef _WIN32
double psnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int w, int h) {
  double se = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double d = double(a[r * strideA + c]) - double(b[r * strideB + c]);
      se += d * d;
    }
  const double mse = se / (double(w) * h);
  // Identical planes give mse 0, which is reported as 99 dB instead of dividing by zero.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Vp8Encoder, DecodesBackToTheSamePicture) {
  auto enc = Vp8Encoder::Open({.w = 640, .h = 360, .kbps = 3000, .threads = 2});
  ASSERT_TRUE(enc);
  vpx_codec_ctx_t dec;
  ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  for (int i = 0; i < 8; ++i) {
    Picture p(640, 360, i * 8);
    auto r = (*enc)->Encode(p.frame(), false);
    ASSERT_TRUE(r && !r->data.empty());
    // Frames go to the decoder in order, and none is forced as a key frame, so every frame after
    // the first depends on earlier ones decoding correctly.
    ASSERT_EQ(vpx_codec_decode(&dec, r->data.data(), unsigned(r->data.size()), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&dec, &iter);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(int(img->d_w), 640);
    EXPECT_EQ(int(img->d_h), 360);
    // Only luma is compared, using the decoder's own stride; above 30 dB passes.
    EXPECT_GT(psnr(p.buf.data(), 640, img->planes[0], img->stride[0], 640, 360), 30.0) << "frame " << i;
  }
  vpx_codec_destroy(&dec);
}
#endif

}  // namespace
}  // namespace orvanta::codec
