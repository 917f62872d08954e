#include "agent/channels/dib.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace orvanta::agent {

namespace {

Error BadDIB() { return Error("ongeldige of niet ondersteunde DIB", kBadDIB); }
Error TooBig() { return Error("te groot", kPictureTooBig); }

uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The byte of a little-endian 32-bit pixel that a whole-byte mask selects, -1 for a mask
// of 0 (only allowed where the caller says so), -2 for any other mask.
int MaskByte(uint32_t mask) {
  if (mask == 0) return -1;
  for (int i = 0; i < 4; ++i) {
    if (mask == 0xFFu << (8 * i)) return i;
  }
  return -2;
}

}  // namespace

bool ClipDimsOK(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxClipSide && height <= kMaxClipSide &&
         width * height <= kMaxClipPixels;
}

Result<Picture> DecodeDIB(std::span<const uint8_t> b) {
  if (b.size() < 40) return Fail(BadDIB());
  const uint8_t* p = b.data();
  const uint64_t header = U32(p);
  if (header < 40 || header > 1024 || header > b.size()) return Fail(BadDIB());
  if (U16(p + 12) != 1) return Fail(BadDIB());
  const int64_t width = int32_t(U32(p + 4));
  const int64_t height = int32_t(U32(p + 8));
  const int64_t rows = height < 0 ? -height : height;
  if (!ClipDimsOK(width, rows)) return Fail(BadDIB());
  const unsigned bpp = U16(p + 14);
  if (bpp != 24 && bpp != 32) return Fail(BadDIB());
  const uint64_t colours = U32(p + 32);
  if (colours > 256) return Fail(BadDIB());

  // Byte positions of red, green, blue and alpha within a pixel; alpha -1 = opaque.
  int ri = 2, gi = 1, bi = 0, ai = -1;
  uint64_t offset = header + 4 * colours;
  bool alphaIfAny = false;  // BI_RGB at 32 bits: the fourth byte counts only if ever set
  switch (U32(p + 16)) {
    case 0:  // BI_RGB
      alphaIfAny = bpp == 32;
      break;
    case 3: {  // BI_BITFIELDS
      if (bpp != 32) return Fail(BadDIB());
      uint32_t alphaMask = 0;
      if (header == 40) {
        if (b.size() < 52) return Fail(BadDIB());
        offset = 52 + 4 * colours;
      } else if (header >= 56) {
        alphaMask = U32(p + 52);
      } else {
        return Fail(BadDIB());
      }
      ri = MaskByte(U32(p + 40));
      gi = MaskByte(U32(p + 44));
      bi = MaskByte(U32(p + 48));
      ai = MaskByte(alphaMask);
      if (ri < 0 || gi < 0 || bi < 0 || ai == -2) return Fail(BadDIB());
      break;
    }
    default:
      return Fail(BadDIB());
  }

  // All on 64 bits: width and rows are at most 8192 each, offset at most 2048.
  const uint64_t rowLen = (uint64_t(bpp) * uint64_t(width) + 31) / 32 * 4;
  if (offset > b.size() || (b.size() - offset) / rowLen < uint64_t(rows)) return Fail(BadDIB());
  const uint8_t* pix = p + offset;
  const size_t step = bpp / 8;

  if (alphaIfAny) {
    for (int64_t r = 0; r < rows && ai < 0; ++r) {
      const uint8_t* row = pix + r * rowLen;
      for (int64_t x = 0; x < width; ++x) {
        if (row[x * 4 + 3] != 0) {
          ai = 3;
          break;
        }
      }
    }
  }

  Picture out;
  out.W = int(width);
  out.H = int(rows);
  out.pix.resize(size_t(width) * size_t(rows) * 4);
  for (int64_t y = 0; y < rows; ++y) {
    const int64_t stored = height > 0 ? rows - 1 - y : y;
    const uint8_t* in = pix + stored * rowLen;
    uint8_t* o = out.pix.data() + y * width * 4;
    for (int64_t x = 0; x < width; ++x, in += step, o += 4) {
      o[0] = in[ri];
      o[1] = in[gi];
      o[2] = in[bi];
      o[3] = ai < 0 ? 255 : in[ai];
    }
  }
  return out;
}

Bytes EncodeDIB(const Picture& pic) {
  const size_t w = pic.W > 0 ? size_t(pic.W) : 0;
  const size_t h = pic.H > 0 ? size_t(pic.H) : 0;
  const size_t image = w * h * 4;
  Bytes out(40 + image);
  uint8_t* p = out.data();
  Put32(p, 40);
  Put32(p + 4, uint32_t(w));
  Put32(p + 8, uint32_t(h));
  p[12] = 1;   // planes
  p[14] = 32;  // bits per pixel; compression, resolution and colour counts stay 0
  Put32(p + 20, uint32_t(image));
  if (pic.pix.size() < image) return out;  // not a whole picture: black and transparent
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* in = pic.pix.data() + (h - 1 - y) * w * 4;
    uint8_t* o = p + 40 + y * w * 4;
    for (size_t x = 0; x < w; ++x, in += 4, o += 4) {
      o[0] = in[2];
      o[1] = in[1];
      o[2] = in[0];
      o[3] = in[3];
    }
  }
  return out;
}

// ---- PNG ------------------------------------------------------------------------------
//
// libpng reports errors by longjmp to the setjmp in the function that called it. Each
// step below keeps everything with a destructor in a state object owned by its caller,
// and the callbacks that may raise an error hold no such objects, so the jump skips no
// destructor.

namespace {

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

struct ReadState {
  std::span<const uint8_t> in;
  size_t pos = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_uint_32 width = 0, height = 0;
  bool tooBig = false;
  Picture pic;
  std::vector<png_bytep> rows;

  ReadState(std::span<const uint8_t> data) : in(data) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
    if (png) info = png_create_info_struct(png);
  }
  ~ReadState() { png_destroy_read_struct(&png, &info, nullptr); }
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  if (n > st->in.size() - st->pos) png_error(png, "kort");
  std::memcpy(out, st->in.data() + st->pos, n);
  st->pos += n;
}

// Reads the header and then, when the size is allowed, the picture. False on any libpng
// error and on a size that breaks ClipDimsOK (tooBig).
bool PngReadSteps(ReadState& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_read_fn(st.png, &st, PngRead);
  // Any size a header can hold is read, so that a large one is told apart from a
  // broken one; nothing is allocated before ClipDimsOK.
  png_set_user_limits(st.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // The clipboard keeps the pixels only: every chunk but IHDR, PLTE, tRNS, IDAT and IEND
  // is skipped unread. Otherwise each compressed text or profile would be inflated (up to
  // 8 MB apiece from a few kB, a thousand of them kept), before the image data and after it.
  png_set_keep_unknown_chunks(st.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(st.png, st.info);
  int depth = 0, colour = 0;
  png_get_IHDR(st.png, st.info, &st.width, &st.height, &depth, &colour, nullptr, nullptr, nullptr);
  if (!ClipDimsOK(st.width, st.height)) {
    st.tooBig = true;
    return false;
  }
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st.png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(st.png);
  const bool trns = png_get_valid(st.png, st.info, PNG_INFO_tRNS) != 0;
  if (trns) png_set_tRNS_to_alpha(st.png);
  if (depth == 16) png_set_scale_16(st.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(st.png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !trns) png_set_filler(st.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(st.png);
  png_read_update_info(st.png, st.info);
  if (png_get_rowbytes(st.png, st.info) != size_t(st.width) * 4) return false;
  st.pic.W = int(st.width);
  st.pic.H = int(st.height);
  st.pic.pix.resize(size_t(st.width) * st.height * 4);
  st.rows.resize(st.height);
  for (size_t y = 0; y < st.height; ++y) st.rows[y] = st.pic.pix.data() + y * st.width * 4;
  png_read_image(st.png, st.rows.data());
  png_read_end(st.png, nullptr);
  return true;
}

Error BadPNG() { return Error("ongeldige PNG"); }

struct WriteState {
  const Picture& pic;
  Bytes out;
  size_t limit;
  bool tooBig = false;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;

  WriteState(const Picture& p, size_t lim) : pic(p), limit(lim) {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
    if (png) info = png_create_info_struct(png);
  }
  ~WriteState() { png_destroy_write_struct(&png, &info); }
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;
};

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  if (n > st->limit - st->out.size()) {
    st->tooBig = true;
    png_error(png, "te groot");
  }
  st->out.insert(st->out.end(), data, data + n);
}
void PngFlush(png_structp) {}

bool PngWriteSteps(WriteState& st) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_write_fn(st.png, &st, PngWrite, PngFlush);
  png_set_IHDR(st.png, st.info, st.pic.W, st.pic.H, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(st.png, 1);
  png_set_filter(st.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(st.png, st.info);
  png_write_image(st.png, st.rows.data());
  png_write_end(st.png, nullptr);
  return true;
}

}  // namespace

Result<Picture> DecodePNG(std::span<const uint8_t> png) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return Fail(BadPNG());
  ReadState st(png);
  if (!st.info) return Fail(BadPNG());
  if (!PngReadSteps(st)) return Fail(st.tooBig ? TooBig() : BadPNG());
  return std::move(st.pic);
}

Result<Bytes> EncodePNG(const Picture& pic, size_t limit) {
  if (!ClipDimsOK(pic.W, pic.H)) return Fail(TooBig());
  if (pic.pix.size() != size_t(pic.W) * size_t(pic.H) * 4) return Fail(Error("onvolledig beeld"));
  WriteState st(pic, limit);
  if (!st.info) return Fail(Error("PNG niet te maken"));
  st.rows.resize(size_t(pic.H));
  for (size_t y = 0; y < st.rows.size(); ++y) {
    st.rows[y] = const_cast<png_bytep>(pic.pix.data() + y * size_t(pic.W) * 4);
  }
  if (!PngWriteSteps(st)) return Fail(st.tooBig ? TooBig() : Error("PNG niet te maken"));
  return std::move(st.out);
}

}  // namespace orvanta::agent
