/*
 * Writes JSON values into a string buffer. String copies runs of bytes that need no care in one
 * append and escapes or checks the rest; integers and doubles go through std::to_chars, with
 * doubles laid out as JavaScript writes numbers. NaN and the infinities record the first error
 * through Fail and write null in their place.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/unicode.h"

namespace orvanta::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether the byte needs the slow path: a quote, a backslash, a control character, one
// of < > & or a byte of a multi-byte sequence.
constexpr bool NeedsCare(unsigned char c) {
  // 0x7F is not below 0x20, so it is written raw.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

void Writer::String(std::string_view s) {
  out_.push_back('"');
  size_t i = 0;
  // Start of the pending run that needs no escape, flushed before each escape and at the end.
  size_t plain = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsCare(c)) {
      ++i;
      continue;
    }
    out_.append(s.data() + plain, i - plain);
    if (c < 0x80) {
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out_.append(esc, 6);
        }
      }
      ++i;
    } else {
      const DecodedRune d = DecodeRune(s, i);
      if (!d.valid) {
        out_.append("\\ufffd");
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        out_.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out_.append(s.data() + i, d.width);
      }
      i += d.width;
    }
    plain = i;
  }
  out_.append(s.data() + plain, s.size() - plain);
  out_.push_back('"');
}

void Writer::Int(int64_t v) {
  char buf[24];
  // 24 bytes hold the 20 characters of the longest int64 with its sign.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // Fail keeps only the first error, so later bad numbers do not replace it.
    Fail(Error("getal " + std::string(std::isnan(v) ? "NaN" : "oneindig") + " kan niet in JSON"));
    Null();
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Plain notation between 1e-6 and 1e21, as JavaScript writes numbers; otherwise the
  // exponent form with a two-digit minimum dropped ("1e-7", "1e+21").
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    // to_chars without a precision gives the shortest digits that read back to the same double:
    // 0.5 gives "0.5", and 1e20 gives twenty-one digits.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  // Scientific output such as "1e-07" is split at the 'e', and the loop below drops leading
  // exponent zeros but keeps one digit, giving "1e-7"; 1e21 gives "1e+21".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  std::string_view exp = t.substr(e + 1);  // sign and digits
  out_.append(mant);
  out_.push_back('e');
  out_.push_back(exp[0]);
  exp.remove_prefix(1);
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out_.append(exp);
}

}  // namespace orvanta::json
