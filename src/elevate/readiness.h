#pragma once
// "verhoog"'s wait for the LocalSystem agent, apart from Windows: the agent's readiness,
// the one-shot service's stop, or the end of the time limit.

#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace orvanta::elevate {

// How long "verhoog" waits for the LocalSystem agent, counted from the start of "verhoog":
// the user agent waits 180 s for its exit code from about that moment, and the copy and
// the service's start come before this wait. A readiness after the user agent gave up
// would leave both agents running.
inline constexpr Duration kReadyLimit = std::chrono::seconds(150);

struct ReadinessWait {
  // Waits at most `wait` for the agent's readiness; true once it was reported.
  std::function<bool(Duration wait)> Ready;
  // The service's exit code once it has stopped; nothing while it runs.
  std::function<std::optional<uint32_t>()> Stopped;
  // Asks the service to stop.
  std::function<void()> Stop;
};

// No error when the agent reported its readiness. The service's stop without it, or
// kReadyLimit after started (then the service is asked to stop), is an error.
Error WaitForReadiness(Clock& clock, MonoTime started, const ReadinessWait& w);

}  // namespace orvanta::elevate
