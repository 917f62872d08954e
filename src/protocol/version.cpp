/*
 * Turns version text into three numbers by delegating to ParseDottedDecimal, and returns nothing
 * when that parser refuses the text.
 */
#include "protocol/version.h"

#include "protocol/address.h"

namespace orvanta::protocol {

std::optional<std::array<int, 3>> ParseVersion(std::string_view text) {
  std::array<int, 3> out{};
  if (!ParseDottedDecimal(text, out, 4)) return std::nullopt;
  return out;
}

}  // namespace orvanta::protocol
