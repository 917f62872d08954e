#pragma once
// The dial's name lookup, on a thread of its own so that the dial's time limit and stop
// cover it (the system's resolver cannot be cut short, so a dial that gives up leaves
// the lookup behind to end on its own).

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace orvanta::net {

// Addresses (numeric text) for a host name and port.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host, uint16_t port)>;

// The system's resolver (getaddrinfo), IPv4 and IPv6, in the system's order.
Result<std::vector<std::string>> SystemResolve(const std::string& host, uint16_t port);

// Runs resolve (the system's when empty) on a thread of its own and waits on clock for
// its answer within limit or until stop fires: then TimeoutError or StoppedError, and
// the lookup ends on its own later.
Result<std::vector<std::string>> Lookup(const Resolver& resolve, const std::string& host, uint16_t port,
                                        Clock& clock, std::stop_token stop, Duration limit);

}  // namespace orvanta::net
