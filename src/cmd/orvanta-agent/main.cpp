#include "agent/session/rtc_adapter.h"
#include "agent/session/rtc_session.h"
#include "cmd/orvanta-agent/startup.h"
#include "cmd/orvanta-agent/glue.h"
#include "cmd/version.h"
#ifdef _WIN32
#include "winplat/platform.h"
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
