#include "winplat/wstr.h"

#include "base/unicode.h"

namespace orvanta::winplat {

std::u16string Wstr(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return u"?";
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const DecodedRune d = DecodeRune(utf8, pos);
    pos += d.width;
    const char32_t r = d.rune;
    if (r >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((r - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string Utf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendRune(out, kReplacementChar);
    } else {
      AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace orvanta::winplat
