#pragma once
// Pictures between their clipboard forms: device-independent bitmaps (the layout of the
// BITMAPINFOHEADER and its V4/V5 successors, little-endian) and PNG (through libpng).
// Pure functions, shared by the clipboard channel and the Windows clipboard; nothing here
// knows Windows beyond the bitmap layout. Every size taken from outside is checked before
// anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/capabilities.h"
#include "base/bytes.h"
#include "base/error.h"

namespace orvanta::agent {

// The largest picture that crosses the clipboard either way.
inline constexpr int64_t kMaxClipSide = 8192;
inline constexpr int64_t kMaxClipPixels = 16'588'800;

// Both sides above 0, neither above 8192, at most 16,588,800 pixels.
bool ClipDimsOK(int64_t width, int64_t height);

// Every refusal of DecodeDIB: "ongeldige of niet ondersteunde DIB".
inline constexpr Sentinel kBadDIB{"bad DIB"};
// A PNG or picture whose size breaks ClipDimsOK, or a PNG longer than the limit given.
inline constexpr Sentinel kPictureTooBig{"picture too big"};

// Reads a bitmap of 24 or 32 bits per pixel, uncompressed (BI_RGB) or with one whole
// byte per channel mask (BI_BITFIELDS), rows bottom-up or top-down, with up to 256
// colour-table entries skipped. Extra bytes after the last row are ignored.
Result<Picture> DecodeDIB(std::span<const uint8_t> b);

// A 40-byte header (32 bits, BI_RGB, bottom-up) and the rows, bottom row first, each
// pixel as blue, green, red, straight alpha. The picture's pix must hold W*H*4 bytes.
Bytes EncodeDIB(const Picture& pic);

// Decodes any PNG into 8-bit RGBA (palette, grey, 16-bit and transparency colours
// converted). A header whose size breaks ClipDimsOK fails with kPictureTooBig before the
// pixels are read; an unreadable header or undecodable pixels with another error.
Result<Picture> DecodePNG(std::span<const uint8_t> png);

// Encodes at the fastest compression level. Fails with kPictureTooBig when the picture
// breaks ClipDimsOK or the PNG would be longer than limit bytes.
Result<Bytes> EncodePNG(const Picture& pic, size_t limit);

}  // namespace orvanta::agent
