#pragma once
// The LocalSystem agent's set-up: the process in mode "systeem" is the ordinary agent
// started by the one-shot service on the user's desktop. Before anything is shown it
// checks its arguments, its account, its folder and its session, and then adjusts the
// run's options: the session's user as the user name, a platform that follows the input
// desktop, and a build text that says it runs with administrator rights.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "base/error.h"

namespace orvanta::elevate {

inline constexpr std::string_view kBuildSuffix = "-beheerder";

// What the set-up asks of the system.
struct SystemHost {
  std::function<bool()> IsSystem;
  std::function<Error(std::string_view id)> CheckRunningFrom;
  std::function<Result<uint32_t>()> MySession;
  std::function<Result<std::string>(uint32_t session)> SessionUser;
  // The start-up's cleaning of a user name (printable, at most 64 characters).
  std::function<std::string(std::string_view)> CleanUser;
  // The platform that follows the input desktop, built around the run's platform.
  std::function<std::shared_ptr<agent::Platform>(std::shared_ptr<agent::Platform>)> FollowDesktop;
};

// IsSystem, CheckRunningFrom, MySession and SessionUser of this process (host.h); the
// caller adds CleanUser and FollowDesktop.
SystemHost ProcessSystemHost();

// The checks and option changes of the mode "systeem", given the arguments after the mode
// word. Every refusal writes one line "Geweigerd: ..." on o.Out and returns false; the
// start-up then ends the process with exit code 1. A session without a logged-on user is
// refused too: nobody would be there to consent.
bool systemSetup(agent::Options& o, std::span<const std::string> args, const SystemHost& host);

}  // namespace orvanta::elevate
