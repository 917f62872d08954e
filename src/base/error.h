#pragma once
// The error value every module returns: a Dutch text, an optional wrapped cause and an
// optional sentinel kind that callers can look for anywhere in the chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta {

// A known cause. Sentinels are compared by identity: declare each one once as an
// `inline constexpr Sentinel` and test with Error::Is.
class Sentinel {
 public:
  constexpr explicit Sentinel(const char* name) : name_(name) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr const char* name() const { return name_; }

 private:
  const char* name_;
};

class Error {
 public:
  // The empty error: success.
  Error() = default;
  explicit Error(std::string text);
  Error(std::string text, const Sentinel& kind);

  // "prefix: <cause text>", keeping the cause so that Is() still finds it.
  static Error Wrap(std::string_view prefix, const Error& cause);
  static Error Wrap(std::string_view prefix, const Error& cause, const Sentinel& kind);

  bool ok() const { return state_ == nullptr; }
  // True when this holds an error, so `if (auto err = f()) { ... }` reads naturally.
  explicit operator bool() const { return state_ != nullptr; }

  // The whole text, causes included; empty for success.
  const std::string& text() const;
  // The wrapped cause; empty when there is none.
  Error cause() const;
  // This error's own sentinel, or nullptr.
  const Sentinel* kind() const;
  // Whether this error or any error it wraps carries the sentinel.
  bool Is(const Sentinel& kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

 private:
  struct State;
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace orvanta
