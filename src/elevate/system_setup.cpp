/*
 * Fills a SystemHost with this process's own answers and runs the checks of the mode "systeem" in
 * a fixed order: arguments, account, folder, session, user. The first refusal stops the rest, and
 * the options are changed only after every check has passed.
 */
#include "elevate/system_setup.h"

#include "elevate/host.h"
#include "elevate/modes.h"

namespace orvanta::elevate {

SystemHost ProcessSystemHost() {
  SystemHost h;
  h.IsSystem = IsSystem;
  h.CheckRunningFrom = CheckRunningFrom;
  h.MySession = MySession;
  h.SessionUser = SessionUser;
  return h;
}

bool systemSetup(agent::Options& o, std::span<const std::string> args, const SystemHost& host) {
  // The line is written only if o.Out is set, and false is returned either way.
  const auto refuse = [&](std::string_view reason) {
    if (o.Out) o.Out->Write("Geweigerd: " + std::string(reason) + "\n");
    return false;
  };
  const Result<ModeArgs> parsed = ParseArgs(kModeSystem, args);
  if (!parsed) return refuse(parsed.error().text());
  if (!host.IsSystem()) return refuse("draait niet als SYSTEM");
  if (const Error err = host.CheckRunningFrom(parsed->id)) return refuse(err.text());
  const Result<uint32_t> session = host.MySession();
  // Both an unknown session and session 0, the services session, are refused.
  if (!session || *session == 0) return refuse("geen gebruikerssessie");
  const Result<std::string> user = host.SessionUser(*session);
  if (!user) return refuse(Error::Wrap("geen aangemelde gebruiker", user.error()).text());
  // The options change only here, after every check, so a refused run keeps its original options.
  o.User = host.CleanUser(*user);
  o.Platform = host.FollowDesktop(o.Platform);
  o.Build += kBuildSuffix;
  return true;
}

}  // namespace orvanta::elevate
