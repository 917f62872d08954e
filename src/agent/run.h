#pragma once
// One run of the agent: one rendezvous connection with at most one remote session.
// The run's record and its parts are in agent_run.h.

#include <stop_token>

#include "agent/options.h"
#include "base/error.h"

namespace orvanta::agent {

// The run ended on a message from the server that it could not accept.
inline constexpr Sentinel kProtocolError("protocolfout van de server");

struct RunOutcome {
  RunResult result = kUndecided;
  Error err;
};

// Dials the server, announces the computer and serves it until the connection ends and
// no session outlives it. Every run starts afresh: new key, nonces and connection.
RunOutcome Run(std::stop_token stop, Options options);

// The refusal for a platform that is not available for an unattended session.
trust::Reject HostUnavailable(const Unavailability& u);

// The text when PrintableText(text, max) holds, else "?".
std::string sanitize(std::string_view text, size_t max);

}  // namespace orvanta::agent
