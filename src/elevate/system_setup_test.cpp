/*
 * Runs systemSetup against a FakeHost whose answers each case sets, and records the order in which
 * the questions are asked. Each case checks the acceptance, the one refusal line and the questions
 * reached, and that the options change only on acceptance.
 */
#include "elevate/system_setup.h"

#include <gtest/gtest.h>

#include <vector>

#include "testplat/testplat.h"

namespace orvanta::elevate {
namespace {

// Sixteen lower-case hex characters: the form the accepted case passes and the upper-case case
// does not.
constexpr char kID[] = "0123456789abcdef";

// A host whose answers each case sets, recording which questions were asked.
struct FakeHost {
  bool system = true;
  Error runningFrom;
  // The default session 2, which the SessionUser question then shows as "SessionUser 2".
  Result<uint32_t> session = 2u;
  Result<std::string> user = std::string("anna");
  std::vector<std::string> asked;
  std::shared_ptr<agent::Platform> following = std::make_shared<testplat::Platform>();

  SystemHost Host() {
    SystemHost h;
    h.IsSystem = [this] {
      asked.push_back("IsSystem");
      return system;
    };
    h.CheckRunningFrom = [this](std::string_view id) {
      asked.push_back("CheckRunningFrom " + std::string(id));
      return runningFrom;
    };
    h.MySession = [this] {
      asked.push_back("MySession");
      return session;
    };
    h.SessionUser = [this](uint32_t s) {
      asked.push_back("SessionUser " + std::to_string(s));
      return user;
    };
    // The angle brackets show that the cleaning was applied: "anna" becomes "<anna>".
    h.CleanUser = [](std::string_view name) { return "<" + std::string(name) + ">"; };
    // Returns a fixed platform, so acceptance can be checked by comparing pointers.
    h.FollowDesktop = [this](std::shared_ptr<agent::Platform>) { return following; };
    return h;
  }
};

TEST(SystemSetup, ChecksInOrderAndTheFirstRefusalEndsIt) {
  const std::vector<std::string> good{kID};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    void (*change)(FakeHost&);
    std::string line;  // empty: accepted
    std::vector<std::string> asked;
  } cases[] = {
      {"no id", {}, [](FakeHost&) {}, "Geweigerd: ongeldige argumenten voor de agent als SYSTEM\n", {}},
      {"two arguments", {kID, "2"}, [](FakeHost&) {}, "Geweigerd: ongeldige argumenten voor de agent als SYSTEM\n", {}},
      {"upper-case id", {"0123456789ABCDEF"}, [](FakeHost&) {},
       "Geweigerd: ongeldige argumenten voor de agent als SYSTEM\n", {}},
      {"not SYSTEM", good, [](FakeHost& h) { h.system = false; }, "Geweigerd: draait niet als SYSTEM\n", {"IsSystem"}},
      {"another folder", good,
       [](FakeHost& h) { h.runningFrom = Error("de exe staat niet in de map van de verhoging"); },
       "Geweigerd: de exe staat niet in de map van de verhoging\n",
       {"IsSystem", "CheckRunningFrom 0123456789abcdef"}},
      {"session unknown", good, [](FakeHost& h) { h.session = Fail("Toegang geweigerd. (code 5)"); },
       "Geweigerd: geen gebruikerssessie\n", {"IsSystem", "CheckRunningFrom 0123456789abcdef", "MySession"}},
      {"services session", good, [](FakeHost& h) { h.session = 0u; }, "Geweigerd: geen gebruikerssessie\n",
       {"IsSystem", "CheckRunningFrom 0123456789abcdef", "MySession"}},
      {"nobody logged on", good,
       [](FakeHost& h) { h.user = Fail("Er is geprobeerd te verwijzen naar een token dat niet bestaat. (code 1008)"); },
       "Geweigerd: geen aangemelde gebruiker: Er is geprobeerd te verwijzen naar een token dat niet bestaat. (code 1008)\n",
       {"IsSystem", "CheckRunningFrom 0123456789abcdef", "MySession", "SessionUser 2"}},
      {"accepted", good, [](FakeHost&) {}, "",
       {"IsSystem", "CheckRunningFrom 0123456789abcdef", "MySession", "SessionUser 2"}},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so one case's answers and questions never reach the next.
    FakeHost fake;
    c.change(fake);
    auto out = std::make_shared<testplat::TextSink>();
    const auto plain = std::make_shared<testplat::Platform>();
    agent::Options o;
    o.Out = out;
    o.Platform = plain;
    o.User = "gebruiker";
    o.Build = "0.2.90";
    const bool accepted = systemSetup(o, c.args, fake.Host());
    EXPECT_EQ(accepted, c.line.empty()) << c.name;
    EXPECT_EQ(out->Text(), c.line) << c.name;
    EXPECT_EQ(fake.asked, c.asked) << c.name;
    if (accepted) {
      EXPECT_EQ(o.User, "<anna>") << c.name;
      EXPECT_EQ(o.Platform, fake.following) << c.name;
      EXPECT_EQ(o.Build, "0.2.90-beheerder") << c.name;
    } else {
      EXPECT_EQ(o.User, "gebruiker") << c.name;
      EXPECT_EQ(o.Platform, plain) << c.name;
      EXPECT_EQ(o.Build, "0.2.90") << c.name;
    }
  }
}

}  // namespace
}  // namespace orvanta::elevate
