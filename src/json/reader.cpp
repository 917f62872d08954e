/*
 * Reads one JSON text by pulling: the caller asks for a string, number, literal or container step,
 * and each method skips white space, checks the grammar at pos_ and moves pos_ past what it took,
 * or returns an Error naming a byte offset. All strings and member names go through StringBody,
 * which finds runs of ordinary bytes with FindSpecial and either copies them out, hands out a
 * view, or only checks them. Containers are walked through Begin*, Next* and Colon, with the
 * caller keeping one first flag per open container. SkipValue drives those same calls with its own
 * stack, and RawValue slices out the bytes it passed.
 */
#include "json/reader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/unicode.h"

namespace orvanta::json {

namespace {

// Offset of the first byte in [p, end) that is '"', '\\' or below 0x20; end - p if none.
size_t FindSpecial(const char* p, const char* end) {
  // Kept so that every return, from any of the three loops, gives the offset from where the scan
  // began.
  const char* start = p;
#ifdef __SSE2__
  // Sixteen bytes a step (strings are most of what a message holds): a byte is special
  // when it equals '"' or '\\', or when it is at most 0x1F (its unsigned minimum with 0x1F
  // is itself).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    // Unaligned load; the loop runs only while at least 16 bytes remain, so it never reads past
    // end.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, low), v));
    const int m = _mm_movemask_epi8(hit);
    // Lane 0 is the lowest address, so the lowest set bit of the mask is the first special byte: m
    // = 0b1000 gives offset 3 within this block.
    if (m != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    p += 16;
  }
#endif
  // Multiplying kOnes by a byte value repeats that byte in all eight lanes; kHigh keeps only each
  // lane's top bit.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The xor turns every '"' byte into zero, so the zero-byte test below finds quotes; the next
    // line does the same for backslashes.
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t b = w ^ (kOnes * '\\');
    // A byte is flagged when it is zero (after the xor) or below 0x20; the lowest flag
    // is exact, higher ones may be false.
    const uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
    // The & ~x terms clear lanes whose own top bit was set, so bytes of 0x80 and above are never
    // flagged.
    const uint64_t m = hit & kHigh;
    // With a little-endian load the lowest set bit lies in the earliest byte; its bit index
    // divided by 8 is that byte's offset, so bit 23 gives byte 2.
    if (m != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctzll(m) >> 3);
    p += 8;
  }
  // Fewer than eight bytes remain here, and the same three tests run one byte at a time.
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return static_cast<size_t>(p - start);
}

// Appends s, replacing each invalid UTF-8 byte by U+FFFD.
void AppendValid(std::string& out, std::string_view s) {
  // Fast path: input that is valid as a whole is appended in a single call.
  if (ValidUtf8(s)) {
    out.append(s);
    return;
  }
  for (size_t i = 0; i < s.size();) {
    // Each step advances by d.width: a valid rune is copied unchanged, and an invalid step writes
    // one U+FFFD in place of the d.width bytes it covers.
    const DecodedRune d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.width));
    } else {
      AppendRune(out, kReplacementChar);
    }
    i += d.width;
  }
}

// Value of one hex digit in either case, or -1 so that hex4 can reject the escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Describe(char c) {
  char buf[16];
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is shown quoted, as 'x'. The apostrophe itself and every other byte are shown
  // as \xNN (0x0A gives \x0a), so the message stays on one line.
  if (u >= 0x20 && u < 0x7F && c != '\'') {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "\\x%02x", u);
  }
  return buf;
}

}  // namespace

Error Reader::ErrorAt(std::string_view what, size_t pos) const {
  std::string text(what);
  // pos is a zero-based offset into the whole input, not into the current string.
  text += " op byte ";
  text += std::to_string(pos);
  return Error(std::move(text));
}

Error Reader::ErrorAt(std::string_view what) const { return ErrorAt(what, pos_); }

Error Reader::Unexpected() {
  // Skipping white space first makes the offset point at the offending byte and not at the space
  // before it; at the end of input the message is a different one.
  SkipSpace();
  if (pos_ >= in_.size()) return ErrorAt("onverwacht einde van de invoer");
  return ErrorAt("onverwacht teken " + Describe(in_[pos_]));
}

Error Reader::Expect(char c) {
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == c) {
    // On a match exactly one byte is taken, and the empty Error means success.
    ++pos_;
    return {};
  }
  return Unexpected();
}

// The pointers choose the mode. With out set, the string is decoded into out. With view set, the
// view points into the input until the first backslash, then into scratch. With both null, the
// string is only checked. seg marks the start of the run not yet copied.
Error Reader::StringBody(std::string* out, std::string_view* view, std::string* scratch) {
  // pos_ is at the opening quote.
  string_start_ = pos_;
  ++pos_;
  const char* base = in_.data();
  const char* end = base + in_.size();
  size_t seg = pos_;
  bool copying = out != nullptr;
  std::string* dst = out;
  for (;;) {
    // Stops at the next quote, backslash or control byte; if there is none, pos_ reaches the end
    // and the string is unterminated.
    pos_ += FindSpecial(base + pos_, end);
    if (pos_ >= in_.size()) return ErrorAt("onverwacht einde van de invoer");
    const char c = in_[pos_];
    if (c == '"') {
      const std::string_view tail = in_.substr(seg, pos_ - seg);
      ++pos_;
      // No escape has been seen, so the view can point into the input. In lenient mode, invalid
      // UTF-8 is instead corrected into scratch, and the view then lives only as long as scratch.
      if (!copying && view != nullptr) {
        if (!lenient_ || ValidUtf8(tail)) {
          *view = tail;
          return {};
        }
        scratch->clear();
        AppendValid(*scratch, tail);
        *view = *scratch;
        return {};
      }
      if (dst != nullptr) {
        if (lenient_) {
          AppendValid(*dst, tail);
        } else {
          dst->append(tail);
        }
        // In view mode after an escape, dst is scratch, so the view refers to scratch and not to
        // the input.
        if (view != nullptr) *view = *dst;
      }
      return {};
    }
    // JSON requires control bytes inside strings to be escaped, so a raw one is an error.
    if (static_cast<unsigned char>(c) < 0x20) return ErrorAt("stuurteken in string");
    // A backslash: switch to copying for views.
    if (!copying && view != nullptr) {
      scratch->clear();
      dst = scratch;
      copying = true;
    }
    if (dst != nullptr) {
      const std::string_view part = in_.substr(seg, pos_ - seg);
      if (lenient_) {
        AppendValid(*dst, part);
      } else {
        dst->append(part);
      }
    }
    const size_t esc = pos_;
    // A backslash as the last byte is reported at the end offset.
    if (pos_ + 1 >= in_.size()) return ErrorAt("onverwacht einde van de invoer", in_.size());
    const char e = in_[pos_ + 1];
    pos_ += 2;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      // An unknown escape letter is reported at the backslash's offset.
      default: return ErrorAt("ongeldige escape in string", esc);
    }
    if (simple != 0) {
      if (dst != nullptr) dst->push_back(simple);
      // Copying resumes after the two-byte escape.
      seg = pos_;
      continue;
    }
    // Reads four hex digits at `at` without moving pos_. It fails when fewer than four bytes
    // remain or one of them is not hex: "00e9" gives 0xE9, "12g4" fails.
    auto hex4 = [&](size_t at, char32_t& v) {
      if (at + 4 > in_.size()) return false;
      v = 0;
      for (size_t i = at; i < at + 4; ++i) {
        const int h = Hex(in_[i]);
        if (h < 0) return false;
        v = v << 4 | static_cast<char32_t>(h);
      }
      return true;
    };
    char32_t r;
    if (!hex4(pos_, r)) return ErrorAt("ongeldige escape in string", esc);
    pos_ += 4;
    if (r >= 0xD800 && r <= 0xDBFF) {
      char32_t lo;
      if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' && hex4(pos_ + 2, lo) &&
          lo >= 0xDC00 && lo <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        pos_ += 6;
      } else {
        r = kReplacementChar;
      }
    } else if (r >= 0xDC00 && r <= 0xDFFF) {
      // A lone low surrogate is also replaced by U+FFFD.
      r = kReplacementChar;
    }
    if (dst != nullptr) AppendRune(*dst, r);
    seg = pos_;
  }
}

Error Reader::ReadString(std::string& out) {
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return Unexpected();
  // The result replaces whatever out held before.
  out.clear();
  return StringBody(&out, nullptr, nullptr);
}

Error Reader::ReadStringView(std::string_view& out, std::string& scratch) {
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return Unexpected();
  // The view may point into the input or into scratch, so both must outlive it; scratch is cleared
  // only when it is needed.
  return StringBody(nullptr, &out, &scratch);
}

Error Reader::SkipString() {
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return Unexpected();
  // Produces no output but still checks escapes, control bytes and the closing quote.
  return StringBody(nullptr, nullptr, nullptr);
}

// Grammar: an optional minus, then 0 or a run of digits, an optional fraction and an optional
// exponent. A leading '+' or '.' fails at the first digit test.
Error Reader::ReadNumber(std::string_view& text) {
  SkipSpace();
  const size_t start = pos_;
  auto digit = [&](size_t i) { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; };
  size_t i = pos_;
  if (i < in_.size() && in_[i] == '-') ++i;
  // When input ends after the minus, the error reports the end of input; any other non-digit is
  // reported at the number's start.
  if (!digit(i)) return i < in_.size() ? ErrorAt("ongeldig getal", start) : ErrorAt("onverwacht einde van de invoer", i);
  // A leading zero takes no more digits, so "012" reads "0" and leaves "12" for the caller's next
  // step.
  if (in_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < in_.size() && in_[i] == '.') {
    ++i;
    if (!digit(i)) return ErrorAt("ongeldig getal", start);
    while (digit(i)) ++i;
  }
  if (i < in_.size() && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < in_.size() && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (!digit(i)) return ErrorAt("ongeldig getal", start);
    while (digit(i)) ++i;
  }
  // pos_ moves only on success; a failure leaves it on the number's first byte.
  pos_ = i;
  text = in_.substr(start, i - start);
  return {};
}

Error Reader::ReadLiteral(char& which) {
  SkipSpace();
  // true, false and null begin with different letters, so the first byte picks the word and
  // `which` receives 't', 'f' or 'n'.
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  for (std::string_view w : kWords) {
    if (pos_ < in_.size() && in_[pos_] == w[0]) {
      // A word that starts right but differs, such as "nul" at the end of input, is reported at
      // its start.
      if (in_.substr(pos_, w.size()) != w) return ErrorAt("ongeldig woord");
      pos_ += w.size();
      which = w[0];
      return {};
    }
  }
  return Unexpected();
}

Error Reader::BeginObject() { return Expect('{'); }
Error Reader::BeginArray() { return Expect('['); }

Error Reader::NextMember(bool& first, bool& done, std::string_view& name, std::string& scratch) {
  SkipSpace();
  done = false;
  // '}' right after '{' closes an empty object, which is allowed only while first is still set.
  if (pos_ < in_.size() && in_[pos_] == '}' && first) {
    ++pos_;
    done = true;
    return {};
  }
  if (!first) {
    if (pos_ >= in_.size()) return Unexpected();
    if (in_[pos_] == '}') {
      ++pos_;
      done = true;
      return {};
    }
    // After a member, only ',' or '}' may follow. A '}' right after a comma fails below as a
    // non-string name.
    if (in_[pos_] != ',') return Unexpected();
    ++pos_;
    SkipSpace();
  }
  first = false;
  if (pos_ >= in_.size()) return Unexpected();
  const char c = in_[pos_];
  if (c != '"') {
    // Bytes that begin a value get the kBadKey kind, so decoders can word that case apart;
    // SkipValue maps it back to Unexpected.
    if (c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      return Error("ongeldige JSON-sleutel", kBadKey);
    }
    return Unexpected();
  }
  // The name becomes a view into the input or into scratch, and the caller must take Colon()
  // before the member's value.
  return StringBody(nullptr, &name, &scratch);
}

Error Reader::NextElement(bool& first, bool& done) {
  SkipSpace();
  done = false;
  if (pos_ >= in_.size()) return Unexpected();
  // ']' closes the array whether or not an element came before it, so "[]" and "[1 ]" both end
  // here.
  if (in_[pos_] == ']') {
    ++pos_;
    done = true;
    return {};
  }
  if (!first) {
    if (in_[pos_] != ',') return Unexpected();
    ++pos_;
    SkipSpace();
    // A ']' right after a comma is rejected as a trailing comma; the element itself is left to the
    // caller.
    if (pos_ < in_.size() && in_[pos_] == ']') return Unexpected();
  }
  first = false;
  return {};
}

Error Reader::SkipValue(int max_depth) {
  // Iterative, so that deep input cannot exhaust the stack. `stack` holds the open
  // containers as '{' or '['; the first-element flags live beside them.
  std::string stack;
  // One byte per open container, 1 or 0, kept in step with stack.
  std::string first;
  std::string scratch;
  for (;;) {
    // Read one value start.
    const char c = Peek();
    switch (c) {
      case '{':
      case '[':
        // The limit is checked before the push: with a limit of 10000, the '[' at offset 10000,
        // the 10001st, fails.
        if (static_cast<int>(stack.size()) >= max_depth) return ErrorAt("JSON te diep genest");
        ++pos_;
        stack.push_back(c);
        first.push_back(1);
        break;
      case '"':
        if (auto err = SkipString()) return err;
        break;
      case 't':
      case 'f':
      case 'n': {
        char w;
        if (auto err = ReadLiteral(w)) return err;
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view num;
          if (auto err = ReadNumber(num)) return err;
          break;
        }
        return Unexpected();
    }
    // Close containers and move to the next value.
    for (;;) {
      // An empty stack means the outermost value is complete; text after it is left for Finish.
      if (stack.empty()) return {};
      bool f = first.back() != 0;
      bool done = false;
      if (stack.back() == '{') {
        std::string_view name;
        // After a name, the colon is taken and the outer loop reads the member's value.
        if (auto err = NextMember(f, done, name, scratch)) return err.Is(kBadKey) ? Unexpected() : err;
        if (!done) {
          if (auto err = Colon()) return err;
        }
      } else {
        if (auto err = NextElement(f, done)) return err;
      }
      first.back() = f ? 1 : 0;
      // Another value is needed, so go back and read it; otherwise the container just closed and
      // the one around it is checked next.
      if (!done) break;
      stack.pop_back();
      first.pop_back();
    }
  }
}

Error Reader::RawValue(std::string_view& out, int max_depth) {
  // Skipping space first makes start the value's first byte. SkipValue stops right after the
  // value, so out carries no space at either end.
  SkipSpace();
  const size_t start = pos_;
  if (auto err = SkipValue(max_depth)) return err;
  out = in_.substr(start, pos_ - start);
  return {};
}

Error Reader::Finish() {
  SkipSpace();
  // Trailing white space is allowed; any other byte is an error at its offset.
  if (pos_ < in_.size()) return ErrorAt("onverwachte tekst na de JSON-waarde");
  return {};
}

}  // namespace orvanta::json
