#include "agent/session/rtc_adapter.h"
#include "agent/session/rtc_session.h"
#include "cmd/orvanta-agent/startup.h"
#include "cmd/version.h"
#ifdef _WIN32
#include "winplat/platform.h"
#endif

namespace orvanta {
// Restricts DLL loading to the system folder on Windows; nothing elsewhere.
void RestrictDllSearch();
}  // namespace orvanta

#ifndef _WIN32
void orvanta::RestrictDllSearch() {}
#endif

int main(int argc, char** argv) {
  orvanta::RestrictDllSearch();
  orvanta::startup::Config config;
  config.ServerURL = OV_SERVER_URL;
#ifdef _WIN32
  config.NewPlatform = [] { return orvanta::winplat::Platform::New(); };
#endif
  config.NewSession = orvanta::agent::RTCSessionFactory({orvanta::agent::NewRTCStack(), {}});
  return orvanta::startup::Main(argc, argv, config);
}
