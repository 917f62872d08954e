/*
 * Implements the value rules of the data-channel records: the draw message check, clamping, the
 * clipboard size limit per content type and chat text cleaning. CleanChatText works in two passes.
 * First it filters and caps characters into a new UTF-8 string, then it trims Unicode white space
 * from both ends of that string.
 */
#include "protocol/channels.h"

#include "base/text.h"
#include "base/unicode.h"

namespace orvanta::protocol {

namespace {

// The coordinate range shared by draw points and line values: 0 to 65535 inclusive.
bool InScale(int64_t v) { return v >= 0 && v <= 65535; }

// Unicode White_Space.
bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// C must lie in 0 to 3 for every kind, and unknown kinds are refused. "pt" needs Pts absent or
// null. "line" needs X and Y zero and an even count of 2 to 64 values, that is 1 to 32 coordinate
// pairs, each in range.
bool DrawMsg::Valid() const {
  if (C < 0 || C > 3) return false;
  if (K == "pt") return InScale(X) && InScale(Y) && !Pts.has_value();
  if (K == "line") {
    if (X != 0 || Y != 0 || !Pts.has_value()) return false;
    const size_t n = Pts->size();
    if (n < 2 || n > 64 || n % 2 != 0) return false;
    for (int64_t v : *Pts) {
      if (!InScale(v)) return false;
    }
    return true;
  }
  // "clear" carries nothing: a colour, non-zero coordinates or any present pts array, even an
  // empty one, make it invalid.
  if (K == "clear") return X == 0 && Y == 0 && C == 0 && !Pts.has_value();
  return false;
}

int64_t Clamp(int64_t value, int64_t low, int64_t high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

int64_t MaxClipSize(std::string_view mime) {
  // 4 * 1024 * 1024 - 1024 = 4193280 bytes. Matching is exact and case-sensitive, so any other
  // spelling yields 0.
  if (mime == "image/png") return 4 * 1024 * 1024 - 1024;
  if (mime == "text/plain") return 1024 * 1024;
  return 0;
}

std::string CleanChatText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;
  bool in_bad = false;
  // kept counts characters appended, replacements included, so the loop stops after the
  // thousandth. Dropped runes do not count, and the cap applies before trimming.
  for (size_t i = 0; i < text.size() && kept < 1000;) {
    const DecodedRune d = DecodeRune(text, i);
    i += d.width;
    if (!d.valid) {
      // One U+FFFD per run of invalid bytes.
      if (!in_bad) {
        AppendRune(out, kReplacementChar);
        ++kept;
      }
      in_bad = true;
      continue;
    }
    // A valid rune ends the invalid run, so later invalid bytes get a new U+FFFD.
    in_bad = false;
    char32_t r = d.rune;
    if (r == '\r') continue;
    if (r == '\t') r = ' ';
    if (r != '\n' && (r < 0x20 || (r >= 0x7F && r <= 0x9F))) continue;
    if (IsBidiControl(r) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) continue;
    AppendRune(out, r);
    ++kept;
  }
  // Trim white space at both ends.
  size_t start = 0;
  while (start < out.size()) {
    const DecodedRune d = DecodeRune(out, start);
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  size_t end = out.size();
  while (end > start) {
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(out[p]) & 0xC0) == 0x80) --p;
    if (!IsSpace(DecodeRune(out, p).rune)) break;
    end = p;
  }
  return out.substr(start, end - start);
}

}  // namespace orvanta::protocol
