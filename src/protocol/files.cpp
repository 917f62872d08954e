/*
 * Implements the checks on file-channel and terminal values: file names, path texts, file ids and
 * terminal sizes. ValidFileName combines length, UTF-8, character and reserved-name checks.
 * IsReservedDeviceName reduces a name to its upper-case stem before comparing it.
 */
#include "protocol/files.h"

#include "base/text.h"
#include "base/unicode.h"

namespace orvanta::protocol {

namespace {

// No character below U+0020, no U+007F and no direction control.
bool CleanChars(std::string_view text) {
  // Both callers check ValidUtf8 first, so DecodeRune meets only well-formed sequences here.
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (d.rune < 0x20 || d.rune == 0x7F || IsBidiControl(d.rune)) return false;
    i += d.width;
  }
  return true;
}

}  // namespace

bool ValidFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileName || !ValidUtf8(name)) return false;
  if (name == "." || name == "..") return false;
  if (!CleanChars(name)) return false;
  // All these characters are ASCII, and UTF-8 multi-byte sequences use only bytes of 0x80 and
  // above, so a byte search finds exactly them.
  if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  return !IsReservedDeviceName(name);
}

// For example "com1.txt" gives stem "COM1" and "nul .log" gives "NUL", both reserved, while
// "console" gives "CONSOLE", which is not.
bool IsReservedDeviceName(std::string_view name) {
  // The stem: the name in upper case, cut before its first dot, trailing blanks dropped.
  std::u32string stem;
  for (size_t i = 0; i < name.size();) {
    const DecodedRune d = DecodeRune(name, i);
    i += d.width;
    if (d.rune == '.') break;
    stem.push_back(ToUpper(d.rune));
  }
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* reserved : {"AUX", "CON", "NUL", "PRN", "CONIN$", "CONOUT$"}) {
    if (stem == std::u32string(reserved, reserved + std::char_traits<char>::length(reserved))) return true;
  }
  // Length counts characters, so "COM" or "LPT" plus a superscript one, two or three counts as
  // reserved, like 0 to 9.
  if (stem.size() == 4 && (stem.compare(0, 3, U"COM") == 0 || stem.compare(0, 3, U"LPT") == 0)) {
    const char32_t last = stem[3];
    if ((last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3) return true;
  }
  return false;
}

bool ValidFilePathText(std::string_view text) {
  return !text.empty() && text.size() <= kMaxFilePath && ValidUtf8(text) && CleanChars(text);
}

// 2^30 is 1073741824; zero and negative ids fail.
bool ValidFileID(int64_t id) { return id >= 1 && id <= kMaxFileID; }

bool ValidTermSize(int64_t cols, int64_t rows) { return cols >= 20 && cols <= 500 && rows >= 5 && rows <= 200; }

}  // namespace orvanta::protocol
