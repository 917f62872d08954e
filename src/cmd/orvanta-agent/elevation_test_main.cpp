// The program as the elevation test drives it under Wine: the elevation path as shipped,
// a LocalSystem agent that connects to the test rendezvous server named in a file (the
// service's processes do not inherit the test's environment) and has no window, and the
// LocalSystem check stood in for (account_wine_test.cpp). Test code only, never shipped.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/orvanta-agent/elevation.h"
#include "cmd/orvanta-agent/glue.h"
#include "cmd/orvanta-agent/startup.h"
#include "elevate/elevate.h"
#include "elevate/host.h"
#include "elevate/modes.h"
#include "net/testing.h"
#include "testplat/testplat.h"

int main(int argc, char** argv) {
  using namespace orvanta;
  RestrictDllSearch();
  // The LocalSystem agent's standard output goes nowhere; the test reads it from here.
  // Its standard input is empty, so that without a window it ends after its run.
  if (argc > 1 && std::string_view(argv[1]) == "systeem") {
    if (!std::freopen(OV_ELEVATION_TEST_CONFIG ".agent.txt", "w", stdout)) return 3;
    if (!std::freopen("NUL", "r", stdin)) return 3;
  }
  (void)elevate::HoldOwnExecutable();  // each mode asks again for the result
  startup::Config config;
  startup::WireElevation(config);
  std::ifstream file(OV_ELEVATION_TEST_CONFIG);
  std::string server, caPath;
  std::getline(file, server);
  std::getline(file, caPath);
  std::ifstream ca(caPath, std::ios::binary);
  std::stringstream pem;
  pem << ca.rdbuf();
  config.ServerURL = server;
  config.Dial.test = net::MakeTestTrust(pem.str());
  config.NewPlatform = [] { return std::make_shared<testplat::Platform>(false); };
  // The elevation's own checks of the LocalSystem agent.
  config.SystemSetup = [](agent::Options& o, startup::Arguments args) {
    const std::vector<std::string> a(args.begin(), args.end());
    Result<elevate::ModeArgs> parsed = elevate::ParseArgs(elevate::kModeSystem, a);
    Error err = parsed ? elevate::CheckRunningFrom(parsed->id) : parsed.error();
    Result<uint32_t> session = elevate::MySession();
    if (!err && (!session || *session == 0)) err = Error("geen gebruikerssessie");
    if (err) {
      o.Out->Write("Geweigerd: " + err.text() + "\n");
      return false;
    }
    o.Build += "-beheerder";
    return true;
  };
  testplat::FakeSessions sessions;
  config.NewSession = sessions.Factory();
  return startup::Main(argc, argv, config);
}
