/*
 * Converts between UTF-8 and UTF-16 and classifies characters. DecodeRune is the one decoder: it
 * gives a code point, its byte width and whether the bytes were well formed. ValidUtf8, RuneCount,
 * the converters and LowerText step through text by that width. Categories come from utf8proc,
 * whose numbering Category follows, so the Is functions test ranges of the enum.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include <cstring>

namespace orvanta {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  // A bad lead byte or sequence counts as one byte, so the caller resumes at the next byte.
  constexpr DecodedRune bad{kReplacementChar, 1, false};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Starting at 0xC2 turns away 0xC0 and 0xC1, whose two-byte forms would be overlong; "\xc0\xaf"
  // fails here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // After E0 a second byte below A0 would encode a value that fits in two bytes; after ED a
    // second byte above 9F would reach U+D800..U+DFFF, as "\xed\xa0\x80" does.
    if (b0 == 0xE0 && p[1] < 0xA0) return bad;   // overlong
    if (b0 == 0xED && p[1] > 0x9F) return bad;   // surrogate
    return {char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    if (b0 == 0xF0 && p[1] < 0x90) return bad;   // overlong
    if (b0 == 0xF4 && p[1] > 0x8F) return bad;   // above U+10FFFF
    return {char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4, true};
  }
  return bad;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A word with no high bit set in any byte is eight ASCII bytes; otherwise the byte-by-byte
      // path below finds the first non-ASCII one.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Values above kMaxRune and surrogates are written as kReplacementChar.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

std::u16string Utf16FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s, pos);
    pos += d.width;
    // Invalid bytes arrive as kReplacementChar with width 1 and become one unit each; U+1F600
    // splits into 0xD83D and 0xDE00.
    if (d.rune < 0x10000) {
      out.push_back(char16_t(d.rune));
    } else {
      out.push_back(char16_t(0xD800 + ((d.rune - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((d.rune - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string Utf8FromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // A high surrogate pairs only with a low one right after it: 0xD83D 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else {
      AppendRune(out, u);  // an unpaired surrogate becomes U+FFFD
    }
  }
  return out;
}

size_t Utf16Cut(std::u16string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // The cut never splits a surrogate pair or a CR LF; for "ab\r\n" with max 3, s[2] is CR and s[3]
  // is LF, so 2 is returned. s[n] exists because s is longer than max.
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF && s[n] >= 0xDC00 && s[n] <= 0xDFFF) --n;
  else if (n > 0 && s[n - 1] == u'\r' && s[n] == u'\n') --n;
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).width;
  return n;
}

Category GeneralCategory(char32_t r) {
  if (r > kMaxRune) return Category::Cn;
  // utf8proc's category numbering follows the same order as Category.
  return static_cast<Category>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

// These checks pin utf8proc's numbering to Category at several of the points the range tests rely
// on.
static_assert(int(Category::Lu) == UTF8PROC_CATEGORY_LU);
static_assert(int(Category::Mn) == UTF8PROC_CATEGORY_MN);
static_assert(int(Category::Nd) == UTF8PROC_CATEGORY_ND);
static_assert(int(Category::Pc) == UTF8PROC_CATEGORY_PC);
static_assert(int(Category::Sm) == UTF8PROC_CATEGORY_SM);
static_assert(int(Category::Zs) == UTF8PROC_CATEGORY_ZS);
static_assert(int(Category::Co) == UTF8PROC_CATEGORY_CO);

namespace {
bool InRange(char32_t r, Category lo, Category hi) {
  const Category c = GeneralCategory(r);
  return c >= lo && c <= hi;
}
}  // namespace

bool IsLetter(char32_t r) { return InRange(r, Category::Lu, Category::Lo); }
bool IsMark(char32_t r) { return InRange(r, Category::Mn, Category::Me); }
bool IsNumber(char32_t r) { return InRange(r, Category::Nd, Category::No); }
bool IsPunct(char32_t r) { return InRange(r, Category::Pc, Category::Po); }
bool IsSymbol(char32_t r) { return InRange(r, Category::Sm, Category::So); }
// Lu..So spans letters, marks, numbers, punctuation and symbols but no separators, so U+00A0 and
// U+2003 fail and only the ASCII space gets through; IsGraphic extends the range to Zs.
bool IsPrint(char32_t r) { return r == U' ' || InRange(r, Category::Lu, Category::So); }
bool IsGraphic(char32_t r) { return InRange(r, Category::Lu, Category::Zs); }

char32_t ToUpper(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToLower(char32_t r) {
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.valid) {
      AppendRune(out, ToLower(d.rune));
    } else {
      // Invalid bytes are copied unchanged, so lowering never alters bytes that are not UTF-8.
      out.push_back(s[i]);
    }
    i += d.width;
  }
  return out;
}

}  // namespace orvanta
