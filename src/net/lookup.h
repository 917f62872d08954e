#pragma once
// The dial's slow preparations, each on a thread of its own so that the dial's time
// limit and stop cover them: the name lookup (the system's resolver cannot be cut
// short, so a dial that gives up leaves the lookup behind to end on its own) and the
// one loading of the trusted roots per process, which runs beside the lookup and the
// connect instead of before them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"

namespace orvanta::net {

// A value that a thread of its own provides; any number of callers wait for it, each
// within its own limit.
template <typename T>
class Eventual {
 public:
  void Set(T value) {
    std::vector<std::stop_source> waiters;
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (std::stop_source& w : waiters) w.request_stop();
  }

  // The value, waiting on clock for at most limit or until stop fires; nullopt when it
  // did not come in time.
  std::optional<T> Wait(Clock& clock, std::stop_token stop, Duration limit) {
    std::stop_source wake;
    {
      std::lock_guard lock(mu_);
      if (value_) return value_;
      waiters_.push_back(wake);
    }
    {
      AnyStop any(wake.get_token(), stop);
      clock.SleepFor(limit, any.token());
    }
    std::lock_guard lock(mu_);
    std::erase(waiters_, wake);
    return value_;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::stop_source> waiters_;
};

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
