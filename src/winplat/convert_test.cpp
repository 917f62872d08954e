#include "winplat/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace orvanta::winplat {
namespace {

constexpr ConvertKernel kKernels[] = {ConvertKernel::Scalar, ConvertKernel::Sse2, ConvertKernel::Avx2};
const char* name(ConvertKernel k) {
  return k == ConvertKernel::Scalar ? "scalar" : k == ConvertKernel::Sse2 ? "sse2" : "avx2";
}

// The definition, pixel by pixel, written apart from the kernels.
std::vector<uint8_t> reference(const std::vector<uint8_t>& src, int stride, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  auto px = [&](int x, int y, int ch) { return int(src[size_t(y) * stride + size_t(x) * 4 + ch]); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[size_t(y) * w + x] = uint8_t(((66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0) + 128) >> 8) + 16);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      int avg[3];
      for (int ch = 0; ch < 3; ++ch)
        avg[ch] = (px(2 * c, 2 * r, ch) + px(2 * c + 1, 2 * r, ch) + px(2 * c, 2 * r + 1, ch) +
                   px(2 * c + 1, 2 * r + 1, ch) + 2) >> 2;
      const int B = avg[0], G = avg[1], R = avg[2];
      out[size_t(w) * h + size_t(r) * (w / 2) + c] = uint8_t(((112 * B - 74 * G - 38 * R + 128) >> 8) + 128);
      out[size_t(w) * h + size_t(w / 2) * (h / 2) + size_t(r) * (w / 2) + c] =
          uint8_t(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
    }
  return out;
}

std::vector<uint8_t> run(ConvertKernel k, const std::vector<uint8_t>& src, int stride, int w, int h, bool* ran) {
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2, 0xEE);
  *ran = BgraToI420With(k, src.data(), stride, w, h, out.data());
  return out;
}

TEST(Convert, ExampleColours) {
  struct Case {
    uint8_t b, g, r;
    uint8_t y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
      {255, 0, 0, 41, 240, 110},   {0, 255, 0, 144, 54, 34},
  };
  const int w = 48, h = 4;  // wide enough for every vector kernel
  for (const Case& c : cases)
    for (ConvertKernel k : kKernels) {
      std::vector<uint8_t> src(size_t(w) * h * 4);
      for (size_t i = 0; i < src.size(); i += 4) {
        src[i] = c.b;
        src[i + 1] = c.g;
        src[i + 2] = c.r;
        src[i + 3] = uint8_t(i * 7);  // never read
      }
      bool ran = false;
      const auto out = run(k, src, w * 4, w, h, &ran);
      if (!ran) continue;
      for (int i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << name(k) << " Y at " << i;
      for (int i = w * h; i < w * h * 3 / 2; ++i)
        ASSERT_EQ(out[i], i < w * h * 5 / 4 ? c.u : c.v) << name(k) << " chroma at " << i;
    }
}

TEST(Convert, OneBlackAndThreeWhitePixelsAverageTo191) {
  // Averages of 191 each: U = V = 128 for a grey, from (765 + 2) >> 2.
  std::vector<uint8_t> src = {0, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0};
  for (ConvertKernel k : kKernels) {
    bool ran = false;
    const auto out = run(k, src, 8, 2, 2, &ran);
    if (!ran) continue;
    EXPECT_EQ(out, (std::vector<uint8_t>{16, 235, 235, 235, 128, 128})) << name(k);
  }
  // The average itself shows in the Y of a block, through a colour whose chroma depends on
  // it: red 191 alone gives V = ((112*191 + 128) >> 8) + 128 = 212.
  std::vector<uint8_t> red = {0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0};
  bool ran = false;
  EXPECT_EQ(run(ConvertKernel::Scalar, red, 8, 2, 2, &ran)[5], 212);
}

TEST(Convert, EveryKernelMatchesTheDefinitionOnRandomPictures) {
  std::mt19937 rng(7);
  struct Size {
    int w, h, pad;  // pad: extra bytes per source row, odd ones included
  };
  const Size sizes[] = {{2, 2, 0}, {14, 6, 3}, {16, 2, 0}, {30, 4, 1}, {32, 8, 0}, {46, 10, 5},
                        {64, 6, 4}, {98, 12, 7}, {1366, 4, 0}, {1920, 2, 13}};
  for (const Size& s : sizes) {
    const int stride = s.w * 4 + s.pad;
    std::vector<uint8_t> src(size_t(stride) * s.h);
    for (auto& b : src) b = uint8_t(rng());
    const auto want = reference(src, stride, s.w, s.h);
    for (ConvertKernel k : kKernels) {
      bool ran = false;
      const auto got = run(k, src, stride, s.w, s.h, &ran);
      if (!ran) continue;
      ASSERT_EQ(got, want) << name(k) << " " << s.w << "x" << s.h << " stride " << stride;
    }
  }
  // Many more sizes and strides at random, every width class of the vector kernels' tails.
  for (int i = 0; i < 150; ++i) {
    const int w = 2 * int(1 + rng() % 150), h = 2 * int(1 + rng() % 6), stride = w * 4 + int(rng() % 14);
    std::vector<uint8_t> src(size_t(stride) * h);
    for (auto& b : src) b = uint8_t(rng());
    const auto want = reference(src, stride, w, h);
    for (ConvertKernel k : kKernels) {
      bool ran = false;
      const auto got = run(k, src, stride, w, h, &ran);
      if (ran) {
        ASSERT_EQ(got, want) << name(k) << " " << w << "x" << h << " stride " << stride;
      }
    }
  }
  // Extremes around the rounding points: only 0 and 255 and their neighbours.
  const uint8_t edge[] = {0, 1, 254, 255};
  std::vector<uint8_t> src(size_t(64) * 4 * 4);
  for (auto& b : src) b = edge[rng() % 4];
  const auto want = reference(src, 64 * 4, 64, 4);
  for (ConvertKernel k : kKernels) {
    bool ran = false;
    const auto got = run(k, src, 64 * 4, 64, 4, &ran);
    if (ran) {
      EXPECT_EQ(got, want) << name(k);
    }
  }
}

TEST(Convert, ARangeOfRowsWritesThoseBlocksAndNothingElse) {
  std::mt19937 rng(11);
  const int w = 70, h = 10;
  std::vector<uint8_t> src(size_t(w) * h * 4);
  for (auto& b : src) b = uint8_t(rng());
  const auto full = reference(src, w * 4, w, h);
  struct Case {
    int top, bottom;
    int blockTop, blockBottom;  // the block rows written
  };
  const Case cases[] = {{0, 10, 0, 5}, {3, 4, 1, 2}, {3, 6, 1, 3}, {4, 5, 2, 3}, {9, 10, 4, 5}, {5, 5, 0, 0}, {-4, 40, 0, 5}};
  for (const Case& c : cases)
    for (ConvertKernel k : kKernels) {
      std::vector<uint8_t> out(full.size(), 0xEE);
      if (!BgraToI420With(k, src.data(), w * 4, w, h, out.data(), c.top, c.bottom)) continue;
      for (size_t i = 0; i < out.size(); ++i) {
        const size_t y = i < size_t(w) * h ? i / w / 2 : (i - size_t(w) * h) % (size_t(w / 2) * (h / 2)) / (w / 2);
        const bool written = int(y) >= c.blockTop && int(y) < c.blockBottom;
        ASSERT_EQ(out[i], written ? full[i] : 0xEE) << name(k) << " rows " << c.top << ".." << c.bottom << " at " << i;
      }
    }
}

TEST(Convert, ChangedPairsOfRowsAreConvertedAndPaddingIsIgnored) {
  // 70 x 10 pixels, stride 288 (8 bytes of padding a row); the picture before is converted
  // already, the new one differs at the given bytes.
  const int w = 70, h = 10, stride = 288;
  std::mt19937 rng(13);
  std::vector<uint8_t> before(size_t(stride) * h);
  for (auto& b : before) b = uint8_t(rng());
  struct Case {
    std::vector<size_t> touched;
    std::vector<int> blockRows;  // the pairs of rows that must be converted
  };
  const Case cases[] = {
      {{}, {}},
      {{280, size_t(stride) * 7 + 285}, {}},                             // padding only
      {{0}, {0}},                                                         // first byte
      {{size_t(stride) * 9 + 279}, {4}},                                  // last byte of the last row
      {{size_t(stride) * 3 + 2, size_t(stride) * 4 + 5}, {1, 2}},         // an odd row and the even row after it
      {{size_t(stride) * 1 + 100, size_t(stride) * 8 + 3}, {0, 4}},       // two apart: nothing in between
  };
  for (const Case& c : cases)
    for (ConvertKernel k : kKernels) {
      std::vector<uint8_t> after = before;
      for (size_t at : c.touched) after[at] ^= 0x5A;
      std::vector<uint8_t> out = reference(before, stride, w, h);
      const std::vector<uint8_t> old = out, fresh = reference(after, stride, w, h);
      const int n = BgraToI420ChangedWith(k, after.data(), before.data(), stride, w, h, out.data());
      if (n < 0) continue;
      EXPECT_EQ(n, int(c.blockRows.size())) << name(k);
      for (size_t i = 0; i < out.size(); ++i) {
        const size_t y = i < size_t(w) * h ? i / w / 2 : (i - size_t(w) * h) % (size_t(w / 2) * (h / 2)) / (w / 2);
        const bool written = std::count(c.blockRows.begin(), c.blockRows.end(), int(y)) > 0;
        ASSERT_EQ(out[i], written ? fresh[i] : old[i]) << name(k) << " case " << &c - cases << " at " << i;
      }
    }
}

TEST(Convert, NothingIsWrittenForAnEmptyPicture) {
  uint8_t dst[4] = {9, 9, 9, 9};
  uint8_t src[16] = {};
  BgraToI420(src, 8, 0, 2, dst);
  BgraToI420(src, 8, -2, 2, dst);
  EXPECT_EQ(dst[0], 9);
}

}  // namespace
}  // namespace orvanta::winplat
