// The program as a test drives it: the server, its CA and the root key come from the
// environment, offers start a recording session, and ORVANTA_TEST_CONSENT=ja lets a
// scripted platform give consent. Test code only, never shipped.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base64url.h"
#include "cmd/orvanta-agent/startup.h"
#include "net/testing.h"
#include "testplat/testplat.h"

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace orvanta;
  startup::Config config;
  config.ServerURL = env("ORVANTA_TEST_SERVER");
  std::ifstream ca(env("ORVANTA_TEST_CA"), std::ios::binary);
  std::stringstream pem;
  pem << ca.rdbuf();
  config.Dial.test = net::MakeTestTrust(pem.str());
  const std::string root = env("ORVANTA_TEST_ROOT");
  config.Policy = [root] {
    trust::Policy p = trust::DefaultPolicy();
    if (Result<Bytes> key = DecodeB64(root); key && !key->empty()) p.Roots = {{"root-1", *key}};
    const std::string now = env("ORVANTA_TEST_NOW");
    if (!now.empty()) {
      const auto at = WallTime(std::chrono::seconds(std::stoll(now)));
      p.Now = [at] { return at; };
    }
    return p;
  };
  // Consent is given only when the test asks for it; otherwise the program's own
  // windowless platform answers (and refuses).
  if (env("ORVANTA_TEST_CONSENT") == "ja") {
    config.NewPlatform = [] {
      auto platform = std::make_shared<testplat::Platform>(false);
      platform->AnswerConsent(agent::kConsentAllowed);
      return platform;
    };
  }
  testplat::FakeSessions sessions;  // outlives the runs: Main returns before it goes
  config.NewSession = sessions.Factory();
  return startup::Main(argc, argv, config);
}
