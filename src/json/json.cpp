#include "json/json.h"

#include <charconv>
#include <forward_list>
#include <memory>
#include <unordered_set>

#include "base/base64url.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace orvanta::json {

namespace {

constexpr int kMaxDepth = 32;

Error Invalid(const Error& cause) { return Error::Wrap("ongeldige JSON", cause); }

// ---- the duplicate-name and depth scan ----

class Scanner {
 public:
  explicit Scanner(Reader& r) : r_(r) {}

  // After the opening brace. `top` receives the object's names when not null.
  Error Object(int depth, std::vector<std::string_view>* top) {
    if (depth > kMaxDepth) return Error("JSON te diep genest");
    const size_t base = names_.size();
    std::unique_ptr<std::unordered_set<std::string_view>> big;
    bool first = true;
    Error result;
    for (;;) {
      bool done;
      std::string_view name;
      if (auto err = r_.NextMember(first, done, name, scratch_)) {
        result = err.Is(kBadKey) ? Error("ongeldige JSON-sleutel") : Invalid(err);
        break;
      }
      if (done) break;
      if (name.data() == scratch_.data()) name = owned_.emplace_front(scratch_);
      bool dup = false;
      if (big) {
        dup = !big->insert(name).second;
      } else {
        for (size_t i = base; i < names_.size(); ++i) {
          if (names_[i] == name) {
            dup = true;
            break;
          }
        }
        if (names_.size() - base >= 32) big = std::make_unique<std::unordered_set<std::string_view>>(
                                              names_.begin() + static_cast<std::ptrdiff_t>(base), names_.end());
        if (big && !dup) big->insert(name);
      }
      if (dup) {
        result = Error("dubbele sleutel " + Quote(name));
        break;
      }
      names_.push_back(name);
      if (auto err = r_.Colon()) {
        result = Invalid(err);
        break;
      }
      if (auto err = Value(depth)) {
        result = err;
        break;
      }
    }
    if (!result && top != nullptr) top->assign(names_.begin() + static_cast<std::ptrdiff_t>(base), names_.end());
    names_.resize(base);
    return result;
  }

  Error Value(int depth) {
    const char c = r_.Peek();
    switch (c) {
      case '"':
        if (auto err = r_.SkipString()) return Invalid(err);
        return {};
      case 't':
      case 'f':
      case 'n': {
        char w;
        if (auto err = r_.ReadLiteral(w)) return Invalid(err);
        return {};
      }
      case '[': {
        if (depth + 1 > kMaxDepth) return Error("JSON te diep genest");
        if (auto err = r_.BeginArray()) return Invalid(err);
        return ArrayBody(depth + 1);
      }
      case '{':
        if (auto err = r_.BeginObject()) return Invalid(err);
        return Object(depth + 1, nullptr);
      case '}':
      case ']':
      case ',':
      case ':':
        return Error("ongeldige JSON");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view num;
          if (auto err = r_.ReadNumber(num)) return Invalid(err);
          return {};
        }
        return Invalid(r_.Unexpected());
    }
  }

  // After the opening bracket of a list at `depth`.
  Error ArrayBody(int depth) {
    bool first = true;
    for (;;) {
      bool done;
      if (auto err = r_.NextElement(first, done)) return Invalid(err);
      if (done) return {};
      if (auto err = Value(depth)) return err;
    }
  }

 private:
  Reader& r_;
  std::vector<std::string_view> names_;
  std::forward_list<std::string> owned_;
  std::string scratch_;
};

// Reads the first token when it is not the wanted opening bracket: a complete token of
// another kind gives `wrong`, anything else the reader's error.
Error WrongTop(Reader& r, const char* wrong) {
  const char c = r.Peek();
  Error err;
  if (c == '"') {
    err = r.SkipString();
  } else if (c == 't' || c == 'f' || c == 'n') {
    char w;
    err = r.ReadLiteral(w);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    std::string_view num;
    err = r.ReadNumber(num);
  } else if (c != '[' && c != '{') {
    err = r.Unexpected();
  }
  if (err) return Invalid(err);
  return Error(wrong);
}

// `names` may point into the scanner's storage: keep the scanner while using them.
Error ScanTopObject(Scanner& s, Reader& r, std::vector<std::string_view>* names) {
  if (r.Peek() != '{') return WrongTop(r, "verwacht een JSON-object");
  if (auto err = r.BeginObject()) return Invalid(err);
  return s.Object(1, names);
}

// Names are matched ignoring case by Unicode simple case folding. The field names are
// ASCII, and the only non-ASCII code points whose folding reaches ASCII letters are the
// Kelvin sign (k) and the long s (s).
bool FoldEqual(std::string_view name, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < name.size() && j < field.size()) {
    const DecodedRune d = DecodeRune(name, i);
    const char f = field[j];
    const char lf = (f >= 'A' && f <= 'Z') ? static_cast<char>(f + 32) : f;
    const char32_t r = d.rune;
    if (r < 0x80) {
      const char lr = (r >= 'A' && r <= 'Z') ? static_cast<char>(r + 32) : static_cast<char>(r);
      if (lr != lf) return false;
    } else if (!((r == 0x212A && lf == 'k') || (r == 0x017F && lf == 's'))) {
      return false;
    }
    i += d.width;
    ++j;
  }
  return i == name.size() && j == field.size();
}

const FieldInfo* FindField(std::span<const FieldInfo> fields, std::string_view name, Mode mode) {
  for (const FieldInfo& f : fields) {
    if (f.name == name) return &f;
  }
  if (mode == Mode::kLenient) {
    for (const FieldInfo& f : fields) {
      if (FoldEqual(name, f.name)) return &f;
    }
  }
  return nullptr;
}

}  // namespace

namespace detail {

Error Mismatch(Reader& r, std::string_view want) {
  const char c = r.Peek();
  if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9')) {
    return r.ErrorAt("verwacht " + std::string(want));
  }
  return r.Unexpected();
}

Error DecodeRecord(Reader& r, void* rec, std::span<const FieldInfo> fields, Mode mode) {
  const char c = r.Peek();
  if (c == 'n') {
    char w;
    if (auto err = r.ReadLiteral(w)) return err;
    if (w == 'n') return {};
  }
  if (c != '{') return Mismatch(r, "een JSON-object");
  const bool strict = mode == Mode::kStrict;
  if (strict) {
    if (auto err = EnterStrict(r)) return err;
  }
  if (auto err = r.BeginObject()) return err;
  bool first = true;
  std::string scratch;
  uint64_t seen = 0;
  for (;;) {
    bool done;
    std::string_view name;
    if (auto err = r.NextMember(first, done, name, scratch)) return err.Is(kBadKey) ? r.Unexpected() : err;
    if (done) break;
    const size_t at = r.string_start();
    const FieldInfo* f = FindField(fields, name, mode);
    if (strict && f != nullptr) {
      const uint64_t bit = uint64_t{1} << (f - fields.data());
      if (seen & bit) return Error("dubbele sleutel " + Quote(name));
      seen |= bit;
    }
    if (auto err = r.Colon()) return err;
    if (f == nullptr) {
      if (strict) return r.ErrorAt("onbekend veld " + Quote(name), at);
      if (auto err = r.SkipValue()) return err;
      continue;
    }
    if (auto err = f->decode(r, rec, mode)) return err;
  }
  if (strict) {
    if (r.depth == 1) r.top_seen = seen;
    --r.depth;
  }
  return {};
}

Error EnterStrict(Reader& r) {
  if (++r.depth > kMaxDepth) return Error("JSON te diep genest");
  return {};
}

Error ScanRaw(Reader& r, std::string_view& out) {
  r.Peek();
  const size_t start = r.pos();
  Scanner s(r);
  if (auto err = s.Value(r.depth)) return err;
  out = r.input().substr(start, r.pos() - start);
  return {};
}

void EncodeRecord(Writer& w, const void* rec, std::span<const FieldInfo> fields) {
  w.Char('{');
  bool any = false;
  for (const FieldInfo& f : fields) {
    if ((f.flags & kOmitEmpty) != 0 && f.empty(rec)) continue;
    if (any) w.Char(',');
    any = true;
    w.Char('"');
    w.Raw(f.name);
    w.Raw("\":");
    f.encode(w, rec);
  }
  w.Char('}');
}

// Strict decoding reads the text once: the typed decode checks nesting and duplicate
// names as it goes (every member of a record must be one of its fields, and a raw value
// is scanned), so a successful pass has passed the scan too. When the pass fails, the
// separate scan runs over the whole text, so that its errors, then the required names,
// come before the decode's own error, as the rules order them.

namespace {

Error MissingRequired(std::span<const std::string_view> required, const std::vector<std::string_view>& names) {
  for (std::string_view want : required) {
    bool found = false;
    for (std::string_view n : names) {
      if (n == want) {
        found = true;
        break;
      }
    }
    if (!found) return Error("verplicht veld " + Quote(want) + " ontbreekt");
  }
  return {};
}

Error MissingRequired(std::span<const std::string_view> required, std::span<const FieldInfo> fields, uint64_t seen) {
  for (std::string_view want : required) {
    bool found = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == want && (seen & (uint64_t{1} << i)) != 0) {
        found = true;
        break;
      }
    }
    if (!found) return Error("verplicht veld " + Quote(want) + " ontbreekt");
  }
  return {};
}

}  // namespace

Error DecodeStrictTop(std::string_view data, void* target, DecodeFn fn, std::span<const FieldInfo> fields,
                      std::span<const std::string_view> required, bool utf8_known) {
  if (!utf8_known && !ValidUtf8(data)) return Error("geen geldige UTF-8");
  Reader r(data);
  r.utf8_checked = true;
  if (r.Peek() != '{') return WrongTop(r, "verwacht een JSON-object");
  Error decode_err = fn(r, target, Mode::kStrict);
  if (!decode_err) {
    if (auto err = MissingRequired(required, fields, r.top_seen)) return err;
    if (auto err = r.Finish()) return Invalid(err);
    return {};
  }
  std::vector<std::string_view> names;
  Reader scan(data);
  Scanner scanner(scan);
  if (auto err = ScanTopObject(scanner, scan, &names)) return err;
  if (auto err = MissingRequired(required, names)) return err;
  return Invalid(decode_err);
}

Error DecodeStrictArrayTop(std::string_view data, void* target, DecodeFn fn) {
  if (!ValidUtf8(data)) return Error("geen geldige UTF-8");
  Reader r(data);
  r.utf8_checked = true;
  if (r.Peek() != '[') return WrongTop(r, "verwacht een JSON-lijst");
  Error decode_err = fn(r, target, Mode::kStrict);
  if (!decode_err) {
    if (auto err = r.Finish()) return Invalid(err);
    return {};
  }
  Reader scan(data);
  scan.Peek();
  if (auto err = scan.BeginArray()) return Invalid(err);
  Scanner s(scan);
  // The outer list is depth 1: its elements are scanned as values at depth 1.
  if (auto err = s.ArrayBody(1)) return err;
  return Invalid(decode_err);
}

Error DecodeLenientTop(std::string_view data, void* target, DecodeFn fn) {
  Reader r(data, /*lenient=*/true);
  if (auto err = fn(r, target, Mode::kLenient)) return err;
  return r.Finish();
}

Error ParseInt(Reader& r, std::string_view text, bool is_signed, int64_t min, uint64_t max, int64_t& s, uint64_t& u) {
  const size_t at = r.pos() - text.size();
  if (text.find_first_of(".eE") != std::string_view::npos) {
    return r.ErrorAt("getal " + std::string(text) + " is geen geheel getal", at);
  }
  const char* b = text.data();
  const char* e = b + text.size();
  if (is_signed) {
    auto res = std::from_chars(b, e, s);
    if (res.ec != std::errc() || res.ptr != e || s < min || (s > 0 && static_cast<uint64_t>(s) > max)) {
      return r.ErrorAt("getal " + std::string(text) + " valt buiten het bereik", at);
    }
    return {};
  }
  auto res = std::from_chars(b, e, u);
  if (text[0] == '-' || res.ec != std::errc() || res.ptr != e || u > max) {
    return r.ErrorAt("getal " + std::string(text) + " valt buiten het bereik", at);
  }
  return {};
}

namespace {

// The power of ten of a JSON number's first significant digit (0 for 1 to 9.99...),
// for a number that is not zero; saturated far outside the range of a double.
int64_t DecimalOrder(std::string_view text) {
  constexpr int64_t kFar = int64_t{1} << 40;
  size_t i = text[0] == '-' ? 1 : 0;
  int64_t intDigits = 0;    // digits of the integer part after its leading zeros
  int64_t fracZeros = 0;    // zeros after the point before the first other digit
  bool significant = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') significant = true;
    if (significant) intDigits = std::min(intDigits + 1, kFar);
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!significant && text[i] == '0') fracZeros = std::min(fracZeros + 1, kFar);
      if (text[i] != '0') significant = true;
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kFar);
    if (negative) exponent = -exponent;
  }
  const int64_t order = intDigits > 0 ? intDigits - 1 : -(fracZeros + 1);
  return order + exponent;
}

}  // namespace

Error ReadDouble(Reader& r, double& v) {
  const char c = r.Peek();
  if (c == 'n') {
    char w;
    if (auto err = r.ReadLiteral(w)) return err;
    if (w == 'n') return {};
  }
  if (c != '-' && (c < '0' || c > '9')) return Mismatch(r, "een getal");
  std::string_view text;
  if (auto err = r.ReadNumber(text)) return err;
  const char* b = text.data();
  const char* e = b + text.size();
  double d = 0;
  auto res = std::from_chars(b, e, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to be told from zero reads as zero; too large is refused. Which of the
    // two is told by the number's order of magnitude, not by its exponent alone:
    // 1000...0e-100 is large and 0.000...1 small.
    if (DecimalOrder(text) < 0) {
      v = (text[0] == '-') ? -0.0 : 0.0;
      return {};
    }
    return r.ErrorAt("getal " + std::string(text) + " valt buiten het bereik", r.pos() - text.size());
  }
  if (res.ec != std::errc() || res.ptr != e) {
    return r.ErrorAt("ongeldig getal", r.pos() - text.size());
  }
  v = d;
  return {};
}

Error ReadBytes(Reader& r, Bytes& v, Mode) {
  const char c = r.Peek();
  if (c == 'n') {
    char w;
    if (auto err = r.ReadLiteral(w)) return err;
    if (w == 'n') {
      v.clear();
      return {};
    }
    return Error("binair veld is geen string");
  }
  if (c != '"') {
    // Anything else that is a value is refused for its type; the reader's own error
    // otherwise.
    if (c == '{' || c == '[' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9')) {
      return Error("binair veld is geen string");
    }
    return r.Unexpected();
  }
  std::string scratch;
  std::string_view text;
  if (auto err = r.ReadStringView(text, scratch)) return err;
  if (!DecodeB64Into(text, v)) return Error("binair veld is geen geldige base64url zonder opvulling");
  return {};
}

}  // namespace detail

void Codec<Bytes>::Encode(Writer& w, const Bytes& v) {
  w.Char('"');
  AppendB64(w.out(), v);
  w.Char('"');
}

Error CheckNoDuplicateKeys(std::string_view data) {
  if (!ValidUtf8(data)) return Error("geen geldige UTF-8");
  Reader r(data);
  Scanner s(r);
  return ScanTopObject(s, r, nullptr);
}

Result<std::set<std::string, std::less<>>> checkNoDuplicateKeys(std::string_view data) {
  Reader r(data);
  Scanner s(r);
  std::vector<std::string_view> names;
  if (auto err = ScanTopObject(s, r, &names)) return Fail(err);
  return std::set<std::string, std::less<>>(names.begin(), names.end());
}

}  // namespace orvanta::json
