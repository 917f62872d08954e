/*
 * Checks text against the printable rule in passes: emptiness and UTF-8 validity, the code point
 * count against max, each code point's category, then the bidi controls; the first pass that fails
 * returns false.
 */
#include "base/text.h"

#include "base/unicode.h"

namespace orvanta {

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool PrintableText(std::string_view text, size_t max) {
  if (text.empty() || !ValidUtf8(text)) return false;
  if (RuneCount(text) > max) return false;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (!IsPrint(d.rune)) return false;
    i += d.width;
  }
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (IsBidiControl(d.rune)) return false;
    i += d.width;
  }
  return true;
}

}  // namespace orvanta
