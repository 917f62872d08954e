/*
 * Builds the shipped agent's start-up configuration and runs startup::Main with it. Every build
 * sets the compiled-in server URL and the RTC session factory. Windows builds also hold their own
 * executable and wire the native platform, the elevation and LocalSystem hooks, and the
 * self-update check.
 */
#include "agent/session/rtc_adapter.h"
#include "agent/session/rtc_session.h"
#include "cmd/orvanta-agent/startup.h"
#include "cmd/orvanta-agent/glue.h"
#include "cmd/version.h"
#ifdef _WIN32
#include "cmd/orvanta-agent/elevation.h"
#include "cmd/orvanta-agent/system_agent.h"
#include "elevate/elevate.h"
#include "update/check.h"
#include "winplat/platform.h"
#endif

int main(int argc, char** argv) {
  // This runs first, before any other library can be loaded by name.
  orvanta::RestrictDllSearch();
#ifdef _WIN32
  (void)orvanta::elevate::HoldOwnExecutable();  // each mode asks again for the result
#endif
  orvanta::startup::Config config;
  config.ServerURL = OV_SERVER_URL;
#ifdef _WIN32
  config.NewPlatform = [] { return orvanta::winplat::Platform::New(); };
  orvanta::startup::WireElevation(config);
  orvanta::startup::WireSystemAgent(config);
  // The update check of the user agent (the start-up never asks it in mode "systeem").
  config.SelfUpdate = [](std::stop_token stop, std::shared_ptr<orvanta::agent::UI> ui,
                         const orvanta::agent::Options& options) {
    return orvanta::update::SystemSelfUpdate(stop, *ui, options, OV_UPDATE_ORIGIN);
  };
#endif
  config.NewSession = orvanta::agent::RTCSessionFactory({orvanta::agent::NewRTCStack(), {}});
  return orvanta::startup::Main(argc, argv, config);
}
