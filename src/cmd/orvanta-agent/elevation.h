#pragma once
// The elevation path's part of the start-up on Windows: the special modes from the UTF-16
// command line, the elevation button of the user agent's window, and the LocalSystem
// agent's readiness.

#include "cmd/orvanta-agent/startup.h"

namespace orvanta::startup {

void WireElevation(Config& config);

}  // namespace orvanta::startup
