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

// Only the pixel rows [top, bottom) of the same picture, widened to whole 2 x 2 blocks
// (top down and bottom up to even rows); the rest of dst is left as it was. Each row's
// bytes are those that BgraToI420 writes.
void BgraToI420Rows(const uint8_t* src, int stride, int w, int h, uint8_t* dst, int top, int bottom);

enum class ConvertKernel { Scalar, Sse2, Avx2 };
// The kernels one by one, for tests and benchmarks; false when the processor lacks it.
bool BgraToI420With(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst);
bool BgraToI420With(ConvertKernel k, const uint8_t* src, int stride, int w, int h, uint8_t* dst, int top, int bottom);
// The kernel that BgraToI420 uses.
ConvertKernel BestConvertKernel();

}  // namespace orvanta::winplat
