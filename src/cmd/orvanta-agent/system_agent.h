#pragma once
// The LocalSystem agent's part of the start-up on Windows: its checks and changed options
// ("systeem"), and its session log mirrored into the Application event log.

#include "cmd/orvanta-agent/startup.h"

namespace orvanta::startup {

void WireSystemAgent(Config& config);

}  // namespace orvanta::startup
