/*
 * Turns two optional environment values into an EncoderTuning, keeping the defaults for any value
 * that is missing or invalid, formats the tuning as text and derives the encoder's thread count
 * from the processor count.
 */
#include "winplat/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace orvanta::winplat {

std::optional<int> ParseBounded(std::string_view text, int lo, int hi) {
  // One leading '+' is removed because from_chars accepts '-' but not '+'; "++5" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be consumed: "12x" stops at 'x' and is rejected, and so is empty text.
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  // The range is checked in long long before narrowing, so a value such as 3000000000 is rejected
  // rather than wrapped.
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

EncoderTuning ReadTuning(const std::function<std::optional<std::string>(const char*)>& getenv) {
  EncoderTuning t;
  if (auto s = getenv("ORVANTA_VP8_CPUUSED"))
    if (auto v = ParseBounded(*s, -16, 16)) t.cpuUsed = *v;
  if (auto s = getenv("ORVANTA_VP8_STATIC"))
    if (auto v = ParseBounded(*s, 0, 10000)) t.staticTh = *v;
  return t;
}

std::string EncoderSettingsText(const EncoderTuning& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "cpu-used %d, static-drempel %d", t.cpuUsed, t.staticTh);
  return buf;
}

// Examples: 1 logical processor gives 0, clamped to 1; 6 give 3; 16 give 8, capped at 4.
int EncoderThreads(int logical) { return std::clamp(logical / 2, 1, 4); }

}  // namespace orvanta::winplat
