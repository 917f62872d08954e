#include "winplat/convert.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OV_X86 1
#endif

namespace orvanta::winplat {

namespace {

inline uint8_t lumaOf(const uint8_t* p) { return uint8_t(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16); }

// Columns [c0, w) of block rows [r0, r1): the reference for every kernel and the tail of
// the vector kernels.
void scalarRows(const uint8_t* src, int stride, int w, int h, uint8_t* dst, int c0, int r0, int r1) {
  uint8_t* yp = dst;
  uint8_t* up = dst + w * h;
  uint8_t* vp = up + (w / 2) * (h / 2);
  for (int r = r0; r < r1; ++r) {
    const uint8_t* s0 = src + (2 * r) * static_cast<long>(stride);
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = yp + (2 * r) * w;
    uint8_t* y1 = y0 + w;
    for (int c = c0 / 2; c < w / 2; ++c) {
      const uint8_t* a = s0 + 8 * c;
      const uint8_t* b = s1 + 8 * c;
      y0[2 * c] = lumaOf(a);
      y0[2 * c + 1] = lumaOf(a + 4);
      y1[2 * c] = lumaOf(b);
      y1[2 * c + 1] = lumaOf(b + 4);
      const int rr = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
      const int gg = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
      const int bb = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
      up[r * (w / 2) + c] = uint8_t(((112 * bb - 74 * gg - 38 * rr + 128) >> 8) + 128);
      vp[r * (w / 2) + c] = uint8_t(((112 * rr - 94 * gg - 18 * bb + 128) >> 8) + 128);
    }
  }
}

#ifdef OV_X86
// Sixteen-bit arithmetic is exact here: 66R + 129G + 25B + 128 stays below 65536
// (unsigned), and the chroma sums stay within -28560..28688 (signed).

// 8 pixels (two loads of 4) split into blue, green and red, one 16-bit lane each.
struct Channels128 {
  __m128i b, g, r;
};
inline Channels128 split128(const uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i ff = _mm_set1_epi32(0xFF);
  return {_mm_packs_epi32(_mm_and_si128(lo, ff), _mm_and_si128(hi, ff)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), ff), _mm_and_si128(_mm_srli_epi32(hi, 8), ff)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), ff), _mm_and_si128(_mm_srli_epi32(hi, 16), ff))};
}
inline __m128i luma128(const Channels128& c) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)), _mm_mullo_epi16(c.g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(c.b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}
// The rounded averages of four 2 x 2 blocks from two rows of 8 pixels each.
inline __m128i avg128(__m128i row0, __m128i row1) {
  const __m128i pairs = _mm_madd_epi16(_mm_add_epi16(row0, row1), _mm_set1_epi16(1));
  return _mm_srli_epi32(_mm_add_epi32(pairs, _mm_set1_epi32(2)), 2);
}
inline __m128i chroma128(__m128i main, __m128i g, __m128i other, short cg, short co) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(main, _mm_set1_epi16(112)), _mm_set1_epi16(128));
  s = _mm_sub_epi16(s, _mm_mullo_epi16(g, _mm_set1_epi16(cg)));
  s = _mm_sub_epi16(s, _mm_mullo_epi16(other, _mm_set1_epi16(co)));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

void sse2(const uint8_t* src, int stride, int w, int h, uint8_t* dst, int r0, int r1) {
  const int wv = w & ~15;
  uint8_t* up = dst + w * h;
  uint8_t* vp = up + (w / 2) * (h / 2);
  for (int r = r0; r < r1; ++r) {
    const uint8_t* s0 = src + (2 * r) * static_cast<long>(stride);
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = dst + (2 * r) * w;
    uint8_t* y1 = y0 + w;
    for (int c = 0; c < wv; c += 16) {
      const Channels128 a0 = split128(s0 + 4 * c), a1 = split128(s0 + 4 * c + 32);
      const Channels128 b0 = split128(s1 + 4 * c), b1 = split128(s1 + 4 * c + 32);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + c), _mm_packus_epi16(luma128(a0), luma128(a1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + c), _mm_packus_epi16(luma128(b0), luma128(b1)));
      const __m128i rr = _mm_packs_epi32(avg128(a0.r, b0.r), avg128(a1.r, b1.r));
      const __m128i gg = _mm_packs_epi32(avg128(a0.g, b0.g), avg128(a1.g, b1.g));
      const __m128i bb = _mm_packs_epi32(avg128(a0.b, b0.b), avg128(a1.b, b1.b));
      const __m128i uv = _mm_packus_epi16(chroma128(bb, gg, rr, 74, 38), chroma128(rr, gg, bb, 94, 18));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(up + r * (w / 2) + c / 2), uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(vp + r * (w / 2) + c / 2), _mm_srli_si128(uv, 8));
    }
  }
  if (wv < w) scalarRows(src, stride, w, h, dst, wv, r0, r1);
}

// The AVX2 kernel: 32 pixels of two rows a step, each pixel loaded once.
//
// Luma: each pixel's bytes are shuffled to (B, G, R, G) and multiplied and added in pairs
// with (25, 103, 66, 26) into 25B + 103G and 66R + 26G (each below 32768, so the signed
// saturation never bites); a horizontal add gives 66R + 129G + 25B, at most 56100, which
// the wrapping 16-bit add holds as an unsigned value. Adding 128 + 16 * 256 before the
// shift gives the offset of 16 for free.
//
// Chroma: each pair of pixels is shuffled to (B0 B1 G0 G1 R0 R1 A0 A1) and added in pairs
// into 16-bit sums; the two rows' sums added, plus 2, shifted by 2, are the block's
// rounded averages, which fit bytes again. Those are multiplied and added in pairs with
// the U (112, -74, -38, 0) and V (-18, -94, 112, 0) weights (every partial sum within
// -28560..28560) and added horizontally. Adding 128 + 128 * 256 as a wrapping 16-bit add
// and shifting logically equals the arithmetic shift plus the offset of 128.
//
// The packs and horizontal adds work within 128-bit halves; one permute before each store
// puts the values back in order.
#define OV_AVX2 __attribute__((target("avx2")))

OV_AVX2 inline __m256i lanes(__m128i half) { return _mm256_broadcastsi128_si256(half); }
// Four bytes a, b, c, d repeated.
OV_AVX2 inline __m256i quad(int8_t a, int8_t b, int8_t c, int8_t d) {
  return _mm256_set1_epi32(int(uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
                               uint32_t(uint8_t(d)) << 24));
}

// The pairs of 16-bit values of 8 pixels added into 32 bits and packed back into 16 bits
// (with signed saturation, which the ranges below never reach): a horizontal add that
// keeps the shuffle unit free.
OV_AVX2 inline __m256i addPairs(__m256i m0, __m256i m1) {
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_packs_epi32(_mm256_madd_epi16(m0, ones), _mm256_madd_epi16(m1, ones));
}
// 25(B-128) + 129(G-128) and 66(R-128) of 8 pixels: the weights are the unsigned side of
// the byte multiply, the pixels (their top bit flipped) the signed side.
OV_AVX2 inline __m256i weighLuma(__m256i px) {
  return _mm256_maddubs_epi16(quad(25, int8_t(129), 66, 0), _mm256_xor_si256(px, _mm256_set1_epi8(int8_t(0x80))));
}
// 32 Y bytes in order from the weighed halves of 4 x 8 pixels: each sum is
// 66R + 129G + 25B - 220 * 128, within -28160..27940; adding back 220 * 128 + 128 +
// 16 * 256 gives a value below 65536 whose logical shift is Y.
OV_AVX2 inline __m256i luma(__m256i m0, __m256i m1, __m256i m2, __m256i m3) {
  const __m256i offset = _mm256_set1_epi16(int16_t(uint16_t(220 * 128 + 128 + 16 * 256)));
  const __m256i h01 = _mm256_srli_epi16(_mm256_add_epi16(addPairs(m0, m1), offset), 8);
  const __m256i h23 = _mm256_srli_epi16(_mm256_add_epi16(addPairs(m2, m3), offset), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h01, h23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
// B0+B1, G0+G1, R0+R1, A0+A1 of each pair of 8 pixels.
OV_AVX2 inline __m256i pairSums(__m256i px) {
  const __m256i order = lanes(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, order), _mm256_set1_epi8(1));
}
OV_AVX2 inline __m256i average(__m256i row0, __m256i row1) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(row0, row1), _mm256_set1_epi16(2)), 2);
}
// One chroma value per block (16-bit) from the averages (bytes B G R A per block).
OV_AVX2 inline __m256i chroma(__m256i blocks01, __m256i blocks23, __m256i weights) {
  const __m256i s = addPairs(_mm256_maddubs_epi16(blocks01, weights), _mm256_maddubs_epi16(blocks23, weights));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(int16_t(uint16_t(128 + 128 * 256)))), 8);
}

OV_AVX2 void avx2(const uint8_t* src, int stride, int w, int h, uint8_t* dst, int r0, int r1) {
  const int wv = w & ~31;
  uint8_t* up = dst + w * h;
  uint8_t* vp = up + (w / 2) * (h / 2);
  const __m256i uWeights = quad(112, -74, -38, 0), vWeights = quad(-18, -94, 112, 0);
  const __m256i chromaBytes = lanes(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
  for (int r = r0; r < r1; ++r) {
    const uint8_t* s0 = src + (2 * r) * static_cast<long>(stride);
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = dst + (2 * r) * w;
    uint8_t* y1 = y0 + w;
    uint8_t* u = up + r * (w / 2);
    uint8_t* v = vp + r * (w / 2);
    for (int c = 0; c < wv; c += 32) {
      __m256i a[4], b[4];
      for (int i = 0; i < 4; ++i) {
        a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * c + 32 * i));
        b[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * c + 32 * i));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + c),
                          luma(weighLuma(a[0]), weighLuma(a[1]), weighLuma(a[2]), weighLuma(a[3])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + c),
                          luma(weighLuma(b[0]), weighLuma(b[1]), weighLuma(b[2]), weighLuma(b[3])));

      __m256i avg[4];
      for (int i = 0; i < 4; ++i) avg[i] = average(pairSums(a[i]), pairSums(b[i]));
      // Blocks 0 1 4 5 | 2 3 6 7 and 8 9 12 13 | 10 11 14 15, four bytes (B G R A) each.
      const __m256i blocks01 = _mm256_packus_epi16(avg[0], avg[1]);
      const __m256i blocks23 = _mm256_packus_epi16(avg[2], avg[3]);
      // U then V of blocks 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15.
      const __m256i uv = _mm256_packus_epi16(chroma(blocks01, blocks23, uWeights), chroma(blocks01, blocks23, vWeights));
      const __m256i ordered = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0xD8), chromaBytes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + c / 2), _mm256_castsi256_si128(ordered));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + c / 2), _mm256_extracti128_si256(ordered, 1));
    }
  }
  if (wv < w) scalarRows(src, stride, w, h, dst, wv, r0, r1);
}

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

ConvertKernel BestConvertKernel() {
#ifdef OV_X86
  static const ConvertKernel best = hasAvx2() ? ConvertKernel::Avx2 : ConvertKernel::Sse2;
  return best;
#else
  return ConvertKernel::Scalar;
#endif
}

namespace {

bool supported(ConvertKernel k) {
  if (k == ConvertKernel::Avx2 && BestConvertKernel() != ConvertKernel::Avx2) return false;
#ifndef OV_X86
  if (k != ConvertKernel::Scalar) return false;
#endif
  return true;
}

// Block rows [r0, r1) with kernel k, which the processor supports.
void blockRows(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst, int r0, int r1) {
  switch (k) {
    case ConvertKernel::Scalar:
      scalarRows(src, stride, w, h, dst, 0, r0, r1);
      break;
#ifdef OV_X86
    case ConvertKernel::Sse2:
      sse2(src, stride, w, h, dst, r0, r1);
      break;
    case ConvertKernel::Avx2:
      avx2(src, stride, w, h, dst, r0, r1);
      break;
#else
    default:
      break;
#endif
  }
}

}  // namespace

bool BgraToI420With(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst, int top,
                    int bottom) {
  if (!supported(k)) return false;
  if (w <= 0 || h <= 0 || top >= bottom) return true;
  const int r0 = std::max(0, top) / 2, r1 = std::min(h, bottom + 1) / 2;
  if (r0 < r1) blockRows(k, src, stride, w, h, dst, r0, r1);
  return true;
}

int BgraToI420ChangedWith(ConvertKernel k, const uint8_t* cur, const uint8_t* prev, int stride, int w, int h,
                          uint8_t* dst) {
  if (!supported(k)) return -1;
  if (w <= 0 || h <= 0) return 0;
  const size_t row = size_t(w) * 4;
  int converted = 0;
  // Each block row is converted right after its comparison, while its pixels are still in
  // the cache: one pass over the picture.
  for (int r = 0; r < h / 2; ++r) {
    const size_t at = size_t(2 * r) * static_cast<size_t>(stride);
    if (std::memcmp(cur + at, prev + at, row) == 0 && std::memcmp(cur + at + stride, prev + at + stride, row) == 0)
      continue;
    blockRows(k, cur, stride, w, h, dst, r, r + 1);
    ++converted;
  }
  return converted;
}

int BgraToI420Changed(const uint8_t* cur, const uint8_t* prev, int stride, int w, int h, uint8_t* dst) {
  return BgraToI420ChangedWith(BestConvertKernel(), cur, prev, stride, w, h, dst);
}

bool BgraToI420With(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  return BgraToI420With(k, src, stride, w, h, dst, 0, h);
}

void BgraToI420(const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  BgraToI420With(BestConvertKernel(), src, stride, w, h, dst);
}

}  // namespace orvanta::winplat
