#pragma once
// Version numbers as the update service announces them: "major.minor.patch", each 0 to
// 9999 without signs, blanks or leading zeros.

#include <array>
#include <optional>
#include <string_view>

namespace orvanta::protocol {

// The three numbers, or nothing when the text is not exactly of that form.
std::optional<std::array<int, 3>> ParseVersion(std::string_view text);

}  // namespace orvanta::protocol
