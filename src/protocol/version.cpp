#include "protocol/version.h"

namespace orvanta::protocol {

std::optional<std::array<int, 3>> ParseVersion(std::string_view text) {
  std::array<int, 3> out{};
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    int v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    const size_t n = i - start;
    if (n == 0 || (n > 1 && text[start] == '0')) return std::nullopt;
    out[static_cast<size_t>(part)] = v;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace orvanta::protocol
