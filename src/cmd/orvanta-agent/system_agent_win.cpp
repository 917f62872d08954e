#include "cmd/orvanta-agent/system_agent.h"

#include "elevate/elevate.h"
#include "elevate/system_setup.h"
#include "eventlog/eventlog.h"
#include "winplat/platform.h"
#include "winplat/system_platform.h"

namespace orvanta::startup {

void WireSystemAgent(Config& config) {
  config.SystemSetup = [](agent::Options& o, Arguments) {
    // The arguments from the UTF-16 command line, as the other modes take them.
    const std::vector<std::string> all = elevate::CommandLineArgs();
    const std::span<const std::string> args =
        all.size() >= 2 ? std::span<const std::string>(all).subspan(2) : std::span<const std::string>();
    elevate::SystemHost host = elevate::ProcessSystemHost();
    host.CleanUser = [](std::string_view name) { return clean(name, 64); };
    // Capture and input on threads that follow the input desktop; no restart is offered.
    host.FollowDesktop = [](std::shared_ptr<agent::Platform> p) -> std::shared_ptr<agent::Platform> {
      const auto windows = std::dynamic_pointer_cast<winplat::Platform>(p);
      return windows ? windows->FollowDesktop() : p;
    };
    return elevate::systemSetup(o, args, host);
  };
  config.SystemEventLog = [](const std::shared_ptr<agent::SessionLog>& log) {
    if (log) (void)eventlog::systemEventLog(*log, eventlog::NewSystemEventSource());
  };
}

}  // namespace orvanta::startup
