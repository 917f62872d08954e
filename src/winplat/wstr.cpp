/*
 * Converts UTF-8 to UTF-16 and back; a zero inside UTF-8 input gives "?", and a zero inside UTF-16
 * input ends it.
 */
#include "winplat/wstr.h"

#include "base/unicode.h"

namespace orvanta::winplat {

std::u16string Wstr(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return u"?";
  return Utf16FromUtf8(utf8);
}

std::string Utf8(std::u16string_view units) { return Utf8FromUtf16(units.substr(0, units.find(u'\0'))); }

}  // namespace orvanta::winplat
