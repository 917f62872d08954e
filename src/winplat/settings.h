#pragma once
// The encoder settings that the environment may change, and the encoder's thread count.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::winplat {

struct EncoderTuning {
  int cpuUsed = 8;   // libvpx speed setting, -16..16
  int staticTh = 1;  // libvpx static threshold, 0..10000
};

// A decimal integer within lo..hi (an optional sign, digits only); nullopt otherwise.
std::optional<int> ParseBounded(std::string_view text, int lo, int hi);

// Reads "ORVANTA_VP8_CPUUSED" and "ORVANTA_VP8_STATIC" through getenv (which returns
// nullopt for an unset variable); values that do not parse or lie outside their range
// are ignored without a message.
EncoderTuning ReadTuning(const std::function<std::optional<std::string>(const char*)>& getenv);

// "cpu-used %d, static-drempel %d".
std::string EncoderSettingsText(const EncoderTuning& t);

// The encoder's worker threads for a machine with this many logical processors: half of
// them, at least 1 and at most 4.
int EncoderThreads(int logical);

}  // namespace orvanta::winplat
