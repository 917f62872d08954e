/*
 * Polls in slices of at most 250 ms until readiness, the service's stop or the limit counted from
 * started, so preparation time shortens the wait.
 */
#include "elevate/readiness.h"

#include <algorithm>
#include <string>

namespace orvanta::elevate {

Error WaitForReadiness(Clock& clock, MonoTime started, const ReadinessWait& w) {
  const MonoTime until = started + kReadyLimit;
  constexpr Duration kLook = std::chrono::milliseconds(250);  // how often the service is looked at
  while (true) {
    const Duration left = std::max(until - clock.Monotonic(), Duration::zero());
    if (w.Ready(std::min(left, kLook))) return {};
    if (const std::optional<uint32_t> code = w.Stopped()) {
      // A readiness reported just as the service stopped still counts as success.
      if (w.Ready(Duration::zero())) return {};
      return Error("de agent als SYSTEM is niet gestart (code " + std::to_string(*code) + ")");
    }
    if (clock.Monotonic() >= until) {
      w.Stop();
      return Error("de agent als SYSTEM meldt zich niet");
    }
  }
}

}  // namespace orvanta::elevate
