#pragma once
// The refusal of a trust check: which check failed, the reason code for the server and a
// Dutch explanation for the session log and the user.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace orvanta::trust {

struct Reject {
  std::string Check;   // "C1" ... "C10"; the agent adds its own ids
  std::string Reason;  // lower case with underscores, sent to the server
  std::string Detail;  // Dutch

  friend bool operator==(const Reject&, const Reject&) = default;
};

// A refusal with its detail formatted from fmt-style arguments.
template <typename... Args>
Reject reject(std::string check, std::string reason, fmt::format_string<Args...> detail, Args&&... args) {
  return Reject{std::move(check), std::move(reason), fmt::format(detail, std::forward<Args>(args)...)};
}

// The result of a check that yields a value: `value` may be set also with a refusal,
// where the check says so.
template <typename T>
struct Checked {
  T value{};
  std::optional<Reject> reject;
};

}  // namespace orvanta::trust
