#pragma once
// BGRA to I420 conversion of captured pictures: BT.601 limited range in integers, each
// 2 x 2 block's chroma taken from its rounded average colour. The fourth byte of each
// pixel is ignored. All kernels give the same bytes; the fastest one the processor
// supports is chosen at run time.

#include <cstdint>

namespace orvanta::winplat {

// src: the top-left pixel (blue, green, red, ignored); stride: bytes between source
// rows; w, h: even and positive (nothing is written when w <= 0 or h <= 0); dst: w*h*3/2
// bytes, the Y plane (stride w), then U and V (stride w/2).
void BgraToI420(const uint8_t* src, int stride, int w, int h, uint8_t* dst);

// The capture's one pass over a new picture: `cur` is compared with the previous picture
// `prev` (the same size and stride) two rows at a time, and each pair of rows that differs
// is converted at once, while its pixels are still in the cache; the rest of dst is left
// as it was. Returns the number of pairs of rows converted (0: the pictures are equal).
int BgraToI420Changed(const uint8_t* cur, const uint8_t* prev, int stride, int w, int h, uint8_t* dst);

enum class ConvertKernel { Scalar, Sse2, Avx2 };
// The kernels one by one, for tests and benchmarks; false when the processor lacks it.
bool BgraToI420With(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst);
// Only the pixel rows [top, bottom), widened to whole 2 x 2 blocks (top down and bottom up
// to even rows); the rest of dst is left as it was.
bool BgraToI420With(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst, int top, int bottom);
// -1 when the processor lacks the kernel.
int BgraToI420ChangedWith(ConvertKernel k, const uint8_t* cur, const uint8_t* prev, int stride, int w, int h,
                          uint8_t* dst);
// The kernel that BgraToI420 uses.
ConvertKernel BestConvertKernel();

}  // namespace orvanta::winplat
