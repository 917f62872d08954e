#pragma once
// The host mode's health reports: one minute after the server's welcome and then every
// hour, a summary of the computer's volumes, antivirus products and network adapters.

#include <stop_token>

#include "agent/capabilities.h"
#include "agent/options.h"

namespace orvanta::agent {

inline constexpr Duration kHealthFirst = std::chrono::seconds(60);
inline constexpr Duration kHealthEvery = std::chrono::seconds(3600);
inline constexpr Duration kHealthLimit = std::chrono::seconds(120);

// The run's health worker (Options.OnHealth): runs until stop fires. Without the
// platform's InventoryPlatform it ends at once. Timers run on the run's clock.
void HealthLoop(RunLink& run, std::stop_token stop);

}  // namespace orvanta::agent
