#include "agent/channels/dib.h"
#include "agent/channels/channel_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator calls these on every allocation once installed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace orvanta::agent {
namespace {

using testing::Pattern;

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// How a test bitmap is laid out.
struct Layout {
  uint32_t header = 40;
  int bpp = 32;
  uint32_t compression = 0;
  bool topDown = false;
  uint32_t colours = 0;
  // BI_BITFIELDS masks; alpha only in headers of 56 bytes or more.
  uint32_t r = 0xFF0000, g = 0xFF00, b = 0xFF, a = 0;
};

// Writes pic as a bitmap of the given layout, each channel where its mask says (a 24-bit
// pixel is blue, green, red) and the alpha byte where the alpha mask says; with BI_RGB at
// 32 bits the fourth byte holds the alpha.
Bytes WriteDIB(const Picture& pic, const Layout& l) {
  const size_t rowLen = (size_t(l.bpp) * pic.W + 31) / 32 * 4;
  const bool masksAfter = l.compression == 3 && l.header == 40;
  const size_t offset = l.header + (masksAfter ? 12 : 0) + 4 * l.colours;
  Bytes b(offset + rowLen * pic.H, 0xEE);  // padding and table filled with noise
  std::fill(b.begin(), b.begin() + l.header, 0);
  Put32(b, 0, l.header);
  Put32(b, 4, uint32_t(pic.W));
  Put32(b, 8, uint32_t(l.topDown ? -pic.H : pic.H));
  Put16(b, 12, 1);
  Put16(b, 14, uint16_t(l.bpp));
  Put32(b, 16, l.compression);
  Put32(b, 32, l.colours);
  if (l.compression == 3) {
    Put32(b, 40, l.r);
    Put32(b, 44, l.g);
    Put32(b, 48, l.b);
    if (l.header >= 56) Put32(b, 52, l.a);
  }
  auto byteOf = [](uint32_t mask) {
    for (int i = 0; i < 4; ++i) {
      if (mask == 0xFFu << (8 * i)) return i;
    }
    return -1;
  };
  for (int y = 0; y < pic.H; ++y) {
    const int stored = l.topDown ? y : pic.H - 1 - y;
    uint8_t* row = b.data() + offset + stored * rowLen;
    for (int x = 0; x < pic.W; ++x) {
      const uint8_t* in = &pic.pix[(size_t(y) * pic.W + x) * 4];
      uint8_t* px = row + x * (l.bpp / 8);
      if (l.bpp == 24) {
        px[0] = in[2], px[1] = in[1], px[2] = in[0];
        continue;
      }
      px[0] = px[1] = px[2] = px[3] = 0;
      px[byteOf(l.r)] = in[0];
      px[byteOf(l.g)] = in[1];
      px[byteOf(l.b)] = in[2];
      if (l.compression == 0) px[3] = in[3];
      if (l.a != 0) px[byteOf(l.a)] = in[3];
    }
  }
  return b;
}

Picture Opaque(Picture p) {
  for (size_t i = 3; i < p.pix.size(); i += 4) p.pix[i] = 255;
  return p;
}

struct RoundTrip {
  const char* name;
  Layout layout;
  bool keepsAlpha;
};

class DIBRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DIBRoundTrip, Decodes) {
  // 3 pixels wide: 24-bit rows carry 3 bytes of padding.
  for (auto [w, h] : {std::pair{3, 2}, std::pair{1, 1}, std::pair{17, 5}}) {
    const Picture pic = Pattern(w, h);
    auto got = DecodeDIB(WriteDIB(pic, GetParam().layout));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->W, w);
    EXPECT_EQ(got->H, h);
    EXPECT_EQ(got->pix, GetParam().keepsAlpha ? pic.pix : Opaque(pic).pix) << w << "x" << h;
  }
}

const RoundTrip kRoundTrips[] = {
    {"rgb24_bottom_up", {.bpp = 24}, false},
    {"rgb24_top_down", {.bpp = 24, .topDown = true}, false},
    {"rgb24_colour_table", {.bpp = 24, .colours = 3}, false},
    {"rgb32_alpha", {}, true},
    {"rgb32_top_down_v5", {.header = 124, .topDown = true}, true},
    {"bitfields_after_header", {.compression = 3}, false},
    {"bitfields_red_low", {.compression = 3, .r = 0xFF, .b = 0xFF0000}, false},
    {"bitfields_table", {.compression = 3, .colours = 256}, false},
    {"bitfields_56_alpha", {.header = 56, .compression = 3, .a = 0xFF000000}, true},
    {"bitfields_56_no_alpha", {.header = 56, .compression = 3}, false},
    {"bitfields_v4_alpha_low", {.header = 108, .compression = 3, .r = 0xFF00, .g = 0xFF0000, .b = 0xFF000000, .a = 0xFF}, true},
    {"bitfields_v5_alpha", {.header = 124, .compression = 3, .topDown = true, .a = 0xFF000000}, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, DIBRoundTrip, ::testing::ValuesIn(kRoundTrips), testing::CaseName());

TEST(DecodeDIB, StoredRowOrder) {
  // 3x2 at 24 bits: rows of 12 bytes; with a positive height the first stored row is the
  // picture's bottom row.
  Bytes b(40 + 24, 0);
  Put32(b, 0, 40);
  Put32(b, 4, 3);
  Put32(b, 8, 2);
  Put16(b, 12, 1);
  Put16(b, 14, 24);
  b[40] = 1, b[41] = 2, b[42] = 3;  // stored row 0, pixel 0: blue 1, green 2, red 3
  b[52] = 4, b[53] = 5, b[54] = 6;  // stored row 1, pixel 0
  auto pic = DecodeDIB(b);
  ASSERT_TRUE(pic);
  EXPECT_THAT(std::vector(pic->pix.begin(), pic->pix.begin() + 4), ::testing::ElementsAre(6, 5, 4, 255));
  EXPECT_THAT(std::vector(pic->pix.begin() + 12, pic->pix.begin() + 16), ::testing::ElementsAre(3, 2, 1, 255));
  Put32(b, 8, uint32_t(-2));
  pic = DecodeDIB(b);
  ASSERT_TRUE(pic);
  EXPECT_THAT(std::vector(pic->pix.begin(), pic->pix.begin() + 4), ::testing::ElementsAre(3, 2, 1, 255));
}

TEST(DecodeDIB, FourthByteIsAlphaOnlyWhenAnyIsSet) {
  Picture pic = Pattern(4, 3);
  for (size_t i = 3; i < pic.pix.size(); i += 4) pic.pix[i] = 0;
  Bytes b = WriteDIB(pic, {});
  auto got = DecodeDIB(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pix, Opaque(pic).pix);

  pic.pix[pic.pix.size() - 1] = 1;  // one fourth byte of 1, in the last pixel scanned
  got = DecodeDIB(WriteDIB(pic, {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pix, pic.pix);
}

TEST(DecodeDIB, Refusals) {
  const Picture small = Pattern(2, 2);
  const Bytes good = WriteDIB(small, {});
  ASSERT_TRUE(DecodeDIB(good));
  auto with = [&](size_t at, uint32_t v, Bytes b) {
    Put32(b, at, v);
    return b;
  };
  auto with16 = [&](size_t at, uint16_t v, Bytes b) {
    Put16(b, at, v);
    return b;
  };
  Bytes noFields = WriteDIB(small, {.compression = 3});
  noFields.resize(51);
  Bytes short_row = good;
  short_row.pop_back();
  // A bitmap of w x h pixels at 24 bits with all its rows there, so that only the size
  // rule can refuse it.
  auto sized = [](int32_t w, int32_t h) {
    const size_t rowLen = (24 * size_t(w) + 31) / 32 * 4;
    Bytes b(40 + rowLen * size_t(h < 0 ? -int64_t(h) : h), 0);
    Put32(b, 0, 40);
    Put32(b, 4, uint32_t(w));
    Put32(b, 8, uint32_t(h));
    Put16(b, 12, 1);
    Put16(b, 14, 24);
    return b;
  };
  ASSERT_TRUE(DecodeDIB(sized(8192, 1)));
  ASSERT_TRUE(DecodeDIB(sized(1, -8192)));
  const struct {
    const char* name;
    Bytes b;
  } cases[] = {
      {"under 40 bytes", Bytes(good.begin(), good.begin() + 39)},
      {"header below 40", with(0, 39, good)},
      {"header above 1024", with(0, 1025, Bytes(2000, 0))},
      {"header beyond the data", with(0, 60, Bytes(good.begin(), good.begin() + 56))},
      {"planes 2", with16(12, 2, good)},
      {"width 0", with(4, 0, good)},
      {"width negative", with(4, uint32_t(-2), good)},
      {"width 8193", sized(8193, 1)},
      {"height 8193", sized(1, 8193)},
      {"height -8193", sized(1, -8193)},
      {"height 0", with(8, 0, good)},
      {"height of the most negative value", with(8, 0x80000000u, good)},
      {"4096 x 4097", sized(4096, 4097)},  // 16,781,312 pixels
      {"16 bits", with16(14, 16, good)},
      {"8 bits", with16(14, 8, good)},
      {"257 colours", with(32, 257, good)},
      {"RLE8", with(16, 1, good)},
      {"JPEG", with(16, 4, good)},
      {"PNG", with(16, 5, good)},
      {"bitfields at 24 bits", WriteDIB(small, {.bpp = 24, .compression = 3})},
      {"bitfields header 48", with(0, 48, WriteDIB(small, {.header = 56, .compression = 3}))},
      {"bitfields without room for masks", noFields},
      {"mask not byte aligned", WriteDIB(small, {.compression = 3, .r = 0xFF0})},
      {"mask of two bytes", with(40, 0xFFFF, WriteDIB(small, {.compression = 3}))},
      {"mask of 0", with(44, 0, WriteDIB(small, {.compression = 3}))},
      {"alpha mask not a byte", with(52, 0xF0000000, WriteDIB(small, {.header = 56, .compression = 3}))},
      {"one row short", Bytes(good.begin(), good.end() - 8)},
      {"one byte short", short_row},
      {"colour table past the end", with(32, 256, good)},
  };
  for (const auto& c : cases) {
    auto got = DecodeDIB(c.b);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(kBadDIB)) << c.name;
    EXPECT_EQ(got.error().text(), "ongeldige of niet ondersteunde DIB") << c.name;
  }
}

TEST(EncodeDIB, LayoutAndRoundTrip) {
  const Picture pic = Pattern(2, 2);
  const Bytes b = EncodeDIB(pic);
  ASSERT_EQ(b.size(), 56u);
  EXPECT_THAT(std::vector(b.begin(), b.begin() + 24),
              ::testing::ElementsAre(40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 16, 0, 0, 0));
  // The first stored pixel is the bottom-left one, as blue, green, red, alpha.
  const uint8_t* bl = &pic.pix[2 * 4];
  EXPECT_THAT(std::vector(b.begin() + 40, b.begin() + 44), ::testing::ElementsAre(bl[2], bl[1], bl[0], bl[3]));

  for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 7}, std::pair{64, 2}}) {
    const Picture p = Pattern(w, h);
    auto back = DecodeDIB(EncodeDIB(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pix, p.pix);
  }
}

// ---- PNG ------------------------------------------------------------------------------

// A PNG of another format, written by libpng's simplified interface.
Bytes WritePNG(uint32_t format, int w, int h, const std::vector<uint8_t>& pix, const void* colormap = nullptr,
               int colours = 0) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  img.colormap_entries = colours;
  png_alloc_size_t n = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &n, 0, pix.data(), 0, colormap));
  Bytes out(n);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &n, 0, pix.data(), 0, colormap));
  out.resize(n);
  return out;
}

TEST(PNG, RoundTrip) {
  const Picture pic = Pattern(33, 9);
  auto png = EncodePNG(pic, 1 << 20);
  ASSERT_TRUE(png) << png.error().text();
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->W, 33);
  EXPECT_EQ(back->H, 9);
  EXPECT_EQ(back->pix, pic.pix);
}

TEST(PNG, OtherFormatsBecomeRGBA) {
  // Grey: each value spread over red, green and blue.
  auto grey = DecodePNG(WritePNG(PNG_FORMAT_GRAY, 2, 1, {7, 200}));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->pix, (std::vector<uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));

  auto rgb = DecodePNG(WritePNG(PNG_FORMAT_RGB, 1, 2, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->pix, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

  // A palette with transparency.
  const uint8_t map[] = {10, 20, 30, 0, 40, 50, 60, 128};
  auto pal = DecodePNG(WritePNG(PNG_FORMAT_RGBA_COLORMAP, 2, 1, {1, 0}, map, 2));
  ASSERT_TRUE(pal);
  EXPECT_EQ(pal->pix, (std::vector<uint8_t>{40, 50, 60, 128, 10, 20, 30, 0}));

  // 16 bits per channel (opaque, so the linear values stay as they are).
  std::vector<uint16_t> wide = {0xFFFF, 0, 0x8080, 0xFFFF};
  std::vector<uint8_t> wideBytes(reinterpret_cast<uint8_t*>(wide.data()),
                                 reinterpret_cast<uint8_t*>(wide.data()) + 8);
  auto deep = DecodePNG(WritePNG(PNG_FORMAT_LINEAR_RGB_ALPHA, 1, 1, wideBytes));
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_EQ(deep->pix[0], 255);
  EXPECT_EQ(deep->pix[1], 0);
  EXPECT_EQ(deep->pix[3], 255);
}

TEST(PNG, SizesAndBrokenData) {
  // 8193 x 1 is too big although its pixels would be few.
  auto wide = DecodePNG(WritePNG(PNG_FORMAT_GRAY, 8193, 1, std::vector<uint8_t>(8193)));
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().Is(kPictureTooBig));

  const Bytes good = *EncodePNG(Pattern(20, 20), 1 << 20);
  for (const Bytes& bad : {Bytes{}, Bytes(good.begin(), good.begin() + 8), Bytes(good.begin(), good.begin() + 40),
                           Bytes(good.begin(), good.end() - 20), ToBytes("not a png at all")}) {
    auto got = DecodePNG(bad);
    ASSERT_FALSE(got) << bad.size();
    EXPECT_FALSE(got.error().Is(kPictureTooBig));
  }
  Bytes flipped = good;
  flipped[60] ^= 0x55;  // inside the image data: the checksum fails
  EXPECT_FALSE(DecodePNG(flipped));

  // A header claiming 4096 x 4097 is refused as too big before anything is allocated.
  Bytes claim = WritePNG(PNG_FORMAT_GRAY, 1, 1, {0});
  testing::SetPNGSize(claim, 4096, 4097);
  auto big = DecodePNG(claim);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kPictureTooBig));
}

#if defined(__SANITIZE_ADDRESS__)
thread_local bool counting = false;
thread_local size_t counted = 0;
#endif

// The bytes allocated on this thread while fn runs; nullopt where the allocator cannot
// tell (builds without AddressSanitizer).
template <typename Fn>
std::optional<size_t> AllocatedBy(Fn fn) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(
                                 [](const volatile void*, size_t n) {
                                   if (counting) counted += n;
                                 },
                                 [](const volatile void*) {}) != 0;
  if (!hooked) return std::nullopt;
  counted = 0;
  counting = true;
  fn();
  counting = false;
  return counted;
#else
  fn();
  return std::nullopt;
#endif
}

// One PNG chunk: length, type, data and checksum.
Bytes Chunk(std::string_view type, const Bytes& data) {
  Bytes c;
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(data.size() >> (24 - 8 * i)));
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  const uint32_t crc = uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4)));
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(crc >> (24 - 8 * i)));
  return c;
}

// The picture with `each` compressed text chunks before its image data (zTXt) and as many
// after it (iTXt), each inflating to 7,000,000 bytes from about 7 kB.
Bytes WithTextChunks(const Picture& pic, int each) {
  const Bytes plain = *EncodePNG(pic, 1 << 20);
  const std::string text(7'000'000, 'a');
  uLongf packedLen = compressBound(uLong(text.size()));
  Bytes packed(packedLen);
  EXPECT_EQ(compress2(packed.data(), &packedLen, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 9),
            Z_OK);
  packed.resize(packedLen);
  Bytes ztxt = ToBytes(std::string_view("Comment\0\0", 9));  // keyword, method 0
  ztxt.insert(ztxt.end(), packed.begin(), packed.end());
  // keyword, compressed, method 0, no language, no translated keyword
  Bytes itxt = ToBytes(std::string_view("Comment\0\1\0\0\0", 12));
  itxt.insert(itxt.end(), packed.begin(), packed.end());

  const size_t afterHeader = 8 + 25, beforeEnd = plain.size() - 12;
  Bytes out(plain.begin(), plain.begin() + afterHeader);
  for (int i = 0; i < each; ++i) {
    const Bytes c = Chunk("zTXt", ztxt);
    out.insert(out.end(), c.begin(), c.end());
  }
  out.insert(out.end(), plain.begin() + afterHeader, plain.begin() + beforeEnd);
  for (int i = 0; i < each; ++i) {
    const Bytes c = Chunk("iTXt", itxt);
    out.insert(out.end(), c.begin(), c.end());
  }
  out.insert(out.end(), plain.begin() + beforeEnd, plain.end());
  return out;
}

// Texts, profiles and other metadata are skipped unread: a small PNG whose compressed
// texts would inflate to 56 MB costs no more to decode than its pixels.
TEST(PNG, MetadataIsNeitherInflatedNorKept) {
  const Picture pic = Pattern(1, 1);
  const Bytes bomb = WithTextChunks(pic, 4);
  ASSERT_LT(bomb.size(), 64u * 1024);
  Result<Picture> got = Fail(Error("niet gelezen"));
  const std::optional<size_t> allocated = AllocatedBy([&] { got = DecodePNG(bomb); });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->pix, pic.pix);
  if (!allocated) GTEST_SKIP() << "allocations are counted with AddressSanitizer only";
  EXPECT_LT(*allocated, 1u << 20);
}

TEST(PNG, EncodeLimits) {
  std::mt19937 rng(7);
  Picture noise{64, 64, std::vector<uint8_t>(64 * 64 * 4)};
  for (auto& v : noise.pix) v = uint8_t(rng());
  auto full = EncodePNG(noise, 1 << 20);
  ASSERT_TRUE(full);
  auto exact = EncodePNG(noise, full->size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, *full);
  auto cut = EncodePNG(noise, full->size() - 1);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kPictureTooBig));

  EXPECT_TRUE(EncodePNG(Picture{8193, 1, std::vector<uint8_t>(8193 * 4)}, 1 << 20).error().Is(kPictureTooBig));
  EXPECT_TRUE(EncodePNG(Picture{0, 0, {}}, 1 << 20).error().Is(kPictureTooBig));
  EXPECT_FALSE(EncodePNG(Picture{2, 2, std::vector<uint8_t>(15)}, 1 << 20));
}

TEST(ClipDims, Rule) {
  EXPECT_TRUE(ClipDimsOK(1, 1));
  EXPECT_TRUE(ClipDimsOK(8192, 2025));  // 16,588,800 pixels
  EXPECT_FALSE(ClipDimsOK(8192, 2026));
  EXPECT_FALSE(ClipDimsOK(8193, 1));
  EXPECT_FALSE(ClipDimsOK(1, 8193));
  EXPECT_FALSE(ClipDimsOK(0, 5));
  EXPECT_FALSE(ClipDimsOK(5, -1));
}

}  // namespace
}  // namespace orvanta::agent
