#include "winplat/convert.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OV_X86 1
#endif

namespace orvanta::winplat {

namespace {

inline uint8_t lumaOf(const uint8_t* p) { return uint8_t(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16); }

// Columns [c0, w) of block rows r0..r1: the reference for every kernel and the tail of
// the vector kernels.
void scalarRows(const uint8_t* src, int stride, int w, int h, uint8_t* dst, int c0) {
  uint8_t* yp = dst;
  uint8_t* up = dst + w * h;
  uint8_t* vp = up + (w / 2) * (h / 2);
  for (int r = 0; r < h / 2; ++r) {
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

void sse2(const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  const int wv = w & ~15;
  uint8_t* up = dst + w * h;
  uint8_t* vp = up + (w / 2) * (h / 2);
  for (int r = 0; r < h / 2; ++r) {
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
  if (wv < w) scalarRows(src, stride, w, h, dst, wv);
}

// The AVX2 kernel: 32 pixels of two rows a step. Each pixel's 32 bits are split into
// 16-bit halves, blue and red (b | r << 16) and green and the ignored byte (g | x << 16),
// so that one multiply-add per half gives a pixel's weighted sum in 32 bits. The packs
// work within 128-bit halves; a dword permute after each puts the values back in order.
#define OV_AVX2 __attribute__((target("avx2")))

OV_AVX2 inline __m256i pairs(short lo, short hi) { return _mm256_set1_epi32(int(uint16_t(lo)) | (int(hi) << 16)); }

struct Split256 {
  __m256i br, gx;
};
OV_AVX2 inline Split256 split256(const uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return {_mm256_and_si256(v, _mm256_set1_epi32(0x00FF00FF)), _mm256_srli_epi16(v, 8)};
}
// (66R + 129G + 25B + 128) >> 8 for 8 pixels, as 32-bit values.
OV_AVX2 inline __m256i luma256(const Split256& s) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.br, pairs(25, 66)), _mm256_madd_epi16(s.gx, pairs(129, 0)));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
}
// The four 2 x 2 averages of 8 pixels in two rows, each in the low dword of a quadword:
// b | r << 16, and g in its own dword.
struct Avg256 {
  __m256i br, gx;
};
OV_AVX2 inline Avg256 avg256(const Split256& a, const Split256& b) {
  __m256i br = _mm256_add_epi16(a.br, b.br), gx = _mm256_add_epi16(a.gx, b.gx);
  br = _mm256_add_epi16(br, _mm256_srli_epi64(br, 32));
  gx = _mm256_add_epi16(gx, _mm256_srli_epi64(gx, 32));
  const __m256i two = _mm256_set1_epi16(2);
  return {_mm256_srli_epi16(_mm256_add_epi16(br, two), 2), _mm256_srli_epi16(_mm256_add_epi16(gx, two), 2)};
}
// (cb*B + cr*R + cg*G + 128) >> 8 (arithmetic) for each dword of averages.
OV_AVX2 inline __m256i chroma256(const Avg256& a, short cb, short cr, short cg) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(a.br, pairs(cb, cr)), _mm256_madd_epi16(a.gx, pairs(cg, 0)));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
}
// The averages of blocks 0-3 (x) and 4-7 (y) in one vector, in the dword order
// 0 4 1 5 | 2 6 3 7; the final shuffle puts them in order.
OV_AVX2 inline Avg256 join(const Avg256& x, const Avg256& y) {
  return {_mm256_blend_epi32(x.br, _mm256_slli_epi64(y.br, 32), 0xAA),
          _mm256_blend_epi32(x.gx, _mm256_slli_epi64(y.gx, 32), 0xAA)};
}

OV_AVX2 void avx2(const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  const int wv = w & ~31;
  uint8_t* up = dst + w * h;
  uint8_t* vp = up + (w / 2) * (h / 2);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i c16 = _mm256_set1_epi16(16), c128 = _mm256_set1_epi16(128);
  for (int r = 0; r < h / 2; ++r) {
    const uint8_t* s0 = src + (2 * r) * static_cast<long>(stride);
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = dst + (2 * r) * w;
    uint8_t* y1 = y0 + w;
    for (int c = 0; c < wv; c += 32) {
      Split256 a[4], b[4];
      for (int i = 0; i < 4; ++i) {
        a[i] = split256(s0 + 4 * c + 32 * i);
        b[i] = split256(s1 + 4 * c + 32 * i);
      }
      const __m256i ya = _mm256_packus_epi16(
          _mm256_add_epi16(_mm256_packs_epi32(luma256(a[0]), luma256(a[1])), c16),
          _mm256_add_epi16(_mm256_packs_epi32(luma256(a[2]), luma256(a[3])), c16));
      const __m256i yb = _mm256_packus_epi16(
          _mm256_add_epi16(_mm256_packs_epi32(luma256(b[0]), luma256(b[1])), c16),
          _mm256_add_epi16(_mm256_packs_epi32(luma256(b[2]), luma256(b[3])), c16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + c), _mm256_permutevar8x32_epi32(ya, order));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + c), _mm256_permutevar8x32_epi32(yb, order));

      const Avg256 lo = join(avg256(a[0], b[0]), avg256(a[1], b[1]));
      const Avg256 hi = join(avg256(a[2], b[2]), avg256(a[3], b[3]));
      const __m256i u16 =
          _mm256_add_epi16(_mm256_packs_epi32(chroma256(lo, 112, -38, -74), chroma256(hi, 112, -38, -74)), c128);
      const __m256i v16 =
          _mm256_add_epi16(_mm256_packs_epi32(chroma256(lo, -18, 112, -94), chroma256(hi, -18, 112, -94)), c128);
      // Bytes per half: u0 u4 u1 u5 u8 u12 u9 u13 (and 2 6 3 7 10 14 11 15), then v alike.
      const __m256i halves = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(u16, v16), _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
      const __m256i uv = _mm256_shuffle_epi8(
          halves, _mm256_setr_epi8(0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15, 0, 2, 8, 10, 1, 3, 9, 11, 4, 6,
                                   12, 14, 5, 7, 13, 15));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(up + r * (w / 2) + c / 2), _mm256_castsi256_si128(uv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(vp + r * (w / 2) + c / 2), _mm256_extracti128_si256(uv, 1));
    }
  }
  if (wv < w) scalarRows(src, stride, w, h, dst, wv);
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

bool BgraToI420With(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  if (k == ConvertKernel::Avx2 && BestConvertKernel() != ConvertKernel::Avx2) return false;
#ifndef OV_X86
  if (k != ConvertKernel::Scalar) return false;
#endif
  if (w <= 0 || h <= 0) return true;
  switch (k) {
    case ConvertKernel::Scalar:
      scalarRows(src, stride, w, h, dst, 0);
      break;
#ifdef OV_X86
    case ConvertKernel::Sse2:
      sse2(src, stride, w, h, dst);
      break;
    case ConvertKernel::Avx2:
      avx2(src, stride, w, h, dst);
      break;
#else
    default:
      break;
#endif
  }
  return true;
}

void BgraToI420(const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  BgraToI420With(BestConvertKernel(), src, stride, w, h, dst);
}

}  // namespace orvanta::winplat
