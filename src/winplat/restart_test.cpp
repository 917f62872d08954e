/*
 * Tests RestartComputer against FakeSystem, which keeps RunOnce values in a map and returns
 * whichever step error a case sets. The success test checks the quoted value and a single reboot.
 * A table of failing cases checks the returned text and that no entry remains. PrivilegeFailure is
 * checked on its three outcomes.
 */
#include "winplat/restart.h"

#include <gtest/gtest.h>

#include <map>

namespace orvanta::winplat {
namespace {

class FakeSystem final : public RestartSystem {
 public:
  std::map<std::string, std::string> runOnce;
  // Each error stays empty, meaning no failure, unless a case's arrange sets it; the matching
  // method then returns it unchanged.
  Error pathErr, setErr, privErr, rebootErr;
  int reboots = 0;
  Result<std::string> ExecutablePath() override {
    if (pathErr) return Fail(pathErr);
    // The path holds a space, so the expected RunOnce value shows it wrapped in double quotes as
    // one piece.
    return std::string("C:\\Tools\\x y.exe");
  }
  Error SetRunOnce(std::string_view name, std::string_view value) override {
    if (setErr) return setErr;
    runOnce[std::string(name)] = value;
    return {};
  }
  void ClearRunOnce(std::string_view name) override { runOnce.erase(std::string(name)); }
  Error EnablePrivilege() override { return privErr; }
  // The count also goes up for an attempt that returns rebootErr.
  Error Reboot() override {
    ++reboots;
    return rebootErr;
  }
};

TEST(Restart, WritesTheQuotedPathThenRestarts) {
  FakeSystem sys;
  EXPECT_FALSE(RestartComputer(sys, "normal"));
  EXPECT_EQ(sys.runOnce["Orvanta"], "\"C:\\Tools\\x y.exe\"");
  EXPECT_EQ(sys.reboots, 1);
}

TEST(Restart, FailuresLeaveNoEntryBehind) {
  struct Case {
    const char* name;
    const char* mode;
    void (*arrange)(FakeSystem&);
    const char* want;
  };
  const Case cases[] = {
      {"unknown mode", "safe", [](FakeSystem&) {}, "onbekende soort herstart"},
      {"no path", "normal", [](FakeSystem& s) { s.pathErr = Error("geen pad"); }, "geen pad"},
      {"not written", "normal", [](FakeSystem& s) { s.setErr = Error("register dicht"); }, "register dicht"},
      {"no privilege", "normal", [](FakeSystem& s) { s.privErr = Error("geen recht"); }, "geen recht"},
      {"refused", "normal", [](FakeSystem& s) { s.rebootErr = Error("ExitWindowsEx: geweigerd"); },
       "ExitWindowsEx: geweigerd"},
  };
  // Each case builds a fresh FakeSystem, so an entry left behind by an earlier case cannot make a
  // later check pass or fail.
  for (const Case& c : cases) {
    FakeSystem sys;
    c.arrange(sys);
    EXPECT_EQ(RestartComputer(sys, c.mode).text(), c.want) << c.name;
    // In "not written" nothing was ever stored; in "no privilege" and "refused" the entry was
    // stored and then removed by ClearRunOnce.
    EXPECT_TRUE(sys.runOnce.empty()) << c.name;
  }
}

// A privilege the token does not hold comes back from the system as success with
// ERROR_NOT_ALL_ASSIGNED: a failure, so a failing restart names the privilege step.
TEST(Restart, APrivilegeNotHeldIsAFailure) {
  EXPECT_EQ(PrivilegeFailure(true, 0), std::nullopt);
  EXPECT_EQ(PrivilegeFailure(true, kNotAllAssigned), kNotAllAssigned);
  EXPECT_EQ(PrivilegeFailure(false, 5), 5ul);
}

}  // namespace
}  // namespace orvanta::winplat
