#pragma once
// The JSON writer: compact output, HTML-safe string escapes, invalid UTF-8 written as
// U+FFFD, numbers in their shortest round-trip form.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::json {

class Writer {
 public:
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  // A JSON string: ", \ and control characters escaped, <, >, & and U+2028, U+2029 as
  // \u003c-style escapes, each invalid UTF-8 byte as \ufffd.
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and the infinities cannot be written: they set the error and write null.
  void Double(double v);
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Null() { out_.append("null"); }

  void Fail(Error err) {
    if (!error_) error_ = std::move(err);
  }
  const Error& error() const { return error_; }

 private:
  std::string out_;
  Error error_;
};

}  // namespace orvanta::json
