#pragma once
// A pull reader over one JSON text. It checks the grammar as it goes, resolves escapes in
// strings and member names, keeps byte positions for its errors and can hand out the exact
// bytes of a value. Errors name the byte offset: "onverwacht teken 'x' op byte 12".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::json {

// Carried by the error of NextMember when a value stands where a member name belongs.
inline constexpr Sentinel kBadKey("json: bad key");

class Reader {
 public:
  // `lenient`: invalid UTF-8 inside strings reads as U+FFFD instead of being kept as is
  // (strict callers have checked the whole text before).
  explicit Reader(std::string_view text, bool lenient = false) : in_(text), lenient_(lenient) {}

  std::string_view input() const { return in_; }
  size_t pos() const { return pos_; }
  // Where the last string or member name began (its opening quote).
  size_t string_start() const { return string_start_; }

  // Skips white space and returns the next byte without taking it; '\0' at the end.
  char Peek() {
    SkipSpace();
    return pos_ < in_.size() ? in_[pos_] : '\0';
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= in_.size();
  }

  // An error about the byte at the current position: "<what> op byte N".
  Error ErrorAt(std::string_view what) const;
  Error ErrorAt(std::string_view what, size_t pos) const;
  // The error for whatever stands at the current position where a value was wanted.
  Error Unexpected();

  // Strings. The next value must be a string.
  Error ReadString(std::string& out);
  // A view of the string: into the input when it has no escapes, else into `scratch`.
  Error ReadStringView(std::string_view& out, std::string& scratch);
  Error SkipString();

  // The text of a number, checked against the JSON number grammar.
  Error ReadNumber(std::string_view& text);
  // One of true, false, null; `value` receives true for true.
  Error ReadLiteral(char& which);

  // Containers. Begin* take the opening bracket. Next* handle the separators: `first` is
  // true before the first element (and is updated), `done` tells that the closing
  // bracket was read. NextMember also reads the member name; Colon() then takes the
  // colon after it. A value where a name belongs gives "ongeldige JSON-sleutel" with
  // the kind kBadKey.
  Error BeginObject();
  Error NextMember(bool& first, bool& done, std::string_view& name, std::string& scratch);
  Error Colon() { return Expect(':'); }
  Error BeginArray();
  Error NextElement(bool& first, bool& done);

  // Skips one value of any kind (containers up to `max_depth` deep).
  Error SkipValue(int max_depth = 10000);
  // Skips one value and returns its exact text.
  Error RawValue(std::string_view& out, int max_depth = 10000);

  // Only white space may remain.
  Error Finish();

  // Bookkeeping for strict decoders that check nesting and duplicate names while they
  // decode: the number of open containers, and the members seen in the last object
  // that was closed at the outermost level.
  int depth = 0;
  uint64_t top_seen = 0;
  // Set when the whole text is known to be valid UTF-8 (strict decoding tested it).
  bool utf8_checked = false;

 private:
  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  Error StringBody(std::string* out, std::string_view* view, std::string* scratch);
  Error Expect(char c);

  std::string_view in_;
  size_t pos_ = 0;
  size_t string_start_ = 0;
  bool lenient_;
};

}  // namespace orvanta::json
