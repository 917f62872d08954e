// The LocalSystem agent's checks against Wine's answers: the folder check, the session and
// its user are the real ones. Wine runs no process as SYSTEM, so the account check is
// answered yes here; its refusal is tested natively (system_setup_test.cpp).
#include <winsock2.h>  // before windows.h, as the test platform's Asio needs
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "elevate/host.h"
#include "elevate/modes.h"
#include "elevate/system_setup.h"
#include "elevate/win.h"
#include "testplat/testplat.h"

namespace orvanta::elevate {
namespace {

constexpr wchar_t kChildVariable[] = L"OV_SYSTEM_SETUP_ID";

SystemHost wineHost() {
  SystemHost host = ProcessSystemHost();
  host.IsSystem = [] { return true; };
  host.CleanUser = [](std::string_view name) { return std::string(name); };
  host.FollowDesktop = [](std::shared_ptr<agent::Platform> p) { return p; };
  return host;
}

struct Outcome {
  bool accepted;
  agent::Options o;
  std::string said;
};

Outcome setUp(const std::string& id) {
  Outcome r;
  auto out = std::make_shared<testplat::TextSink>();
  r.o.Out = out;
  r.o.User = "gebruiker";
  r.o.Build = "0.2.90";
  const std::vector<std::string> args{id};
  r.accepted = systemSetup(r.o, args, wineHost());
  r.said = out->Text();
  return r;
}

TEST(SystemSetupWin, RefusedOutsideItsFolderAndAcceptedInIt) {
  const Result<std::string> id = NewID();
  ASSERT_TRUE(id);
  const Result<std::string> dir = Dir(*id);
  ASSERT_TRUE(dir);

  // This test runs from the build folder, not from the elevation folder.
  const Outcome outside = setUp(*id);
  EXPECT_FALSE(outside.accepted);
  EXPECT_EQ(outside.said, "Geweigerd: draait niet uit " + *dir + "\n");
  EXPECT_EQ(outside.o.User, "gebruiker");

  // A copy of this test in the elevation folder passes every check.
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(win::Wide(*dir));
  fs::create_directories(folder);
  const Result<std::string> self = ExecutablePath();
  ASSERT_TRUE(self);
  const fs::path copy = folder / L"Orvanta.exe";
  fs::copy_file(fs::path(win::Wide(*self)), copy, fs::copy_options::overwrite_existing);
  std::wstring line = L"\"" + copy.wstring() + L"\" --gtest_filter=SystemSetupWin.InItsFolder --gtest_brief=1";
  SetEnvironmentVariableW(kChildVariable, win::Wide(*id).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  ASSERT_TRUE(started);
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

TEST(SystemSetupWin, InItsFolder) {
  const char* id = std::getenv("OV_SYSTEM_SETUP_ID");
  if (id == nullptr) GTEST_SKIP() << "run by RefusedOutsideItsFolderAndAcceptedInIt";
  const Outcome inside = setUp(id);
  EXPECT_TRUE(inside.accepted) << inside.said;
  EXPECT_EQ(inside.said, "");
  const Result<uint32_t> session = MySession();
  ASSERT_TRUE(session);
  EXPECT_NE(*session, 0u);
  const Result<std::string> user = SessionUser(*session);
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->empty());
  EXPECT_EQ(inside.o.User, *user);
  EXPECT_EQ(inside.o.Build, "0.2.90-beheerder");
  std::printf("session %u, user %s\n", *session, user->c_str());
}

}  // namespace
}  // namespace orvanta::elevate
