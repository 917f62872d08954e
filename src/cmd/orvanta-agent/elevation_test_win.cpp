// The elevation path under Wine: the held executable, and one whole elevation from the
// UAC request ("runas", which Wine grants without a prompt) through "verhoog", the
// one-shot service and the LocalSystem agent in the user's session to its readiness and
// its connection to the test rendezvous server.
#include <winsock2.h>  // before windows.h, for the relay's sockets
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "elevate/elevate.h"
#include "elevate/host.h"
#include "elevate/service.h"
#include "tests/e2e/server_process.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring ownPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

TEST(HeldExecutable, CannotBeRenamedReplacedOrDeleted) {
  const std::wstring exe = ownPath();
  // A file nobody holds can be renamed: the control for what follows.
  const std::wstring other = exe + L".kopie";
  ASSERT_TRUE(CopyFileW(exe.c_str(), other.c_str(), FALSE));
  ASSERT_TRUE(MoveFileW(other.c_str(), (other + L"2").c_str()));
  EXPECT_TRUE(DeleteFileW((other + L"2").c_str()));

  elevate::HoldOwnExecutable();
  EXPECT_FALSE(MoveFileW(exe.c_str(), (exe + L".weg").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  HANDLE w = CreateFileW(exe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_FALSE(DeleteFileW(exe.c_str()));
  // Reading stays open to everyone, so Windows can still start the program elevated.
  HANDLE r = CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  if (r != INVALID_HANDLE_VALUE) CloseHandle(r);
}

std::vector<fs::path> elevationFolders() {
  std::vector<fs::path> out;
  Result<std::string> dir = elevate::Dir("0123456789abcdef");
  if (!dir) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(*dir).parent_path(), ec))
    if (e.path().filename().string().rfind("Orvanta-verhoogd-", 0) == 0) out.push_back(e.path());
  return out;
}

std::string dacl(const fs::path& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(folder.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "?";
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = fs::path(text).string();
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST(ElevationRound, RequestServiceAgentReadyAndConnected) {
  if (!e2e::ServerAvailable()) GTEST_SKIP() << "no test rendezvous server";
  std::error_code ec;
  for (const fs::path& f : elevationFolders()) fs::remove_all(f, ec);
  // The LocalSystem agent says hello, then the server ends the connection; the agent
  // finds no retry and ends, and with it the service, which was deleted after its start.
  auto server = e2e::RendezvousServer::Start(
      {.script = R"({"limit": 120, "connections": [[{"expect_type": "hello", "within": 120}, {"drop": true}]]})"});
  ASSERT_TRUE(server);
  const fs::path dir = fs::temp_directory_path() / "ov-elevation";
  fs::create_directories(dir);
  {
    std::ofstream ca(dir / "ca.pem");
    ca << (*server)->ca_pem();
    std::ofstream conf(OV_ELEVATION_TEST_CONFIG);
    conf << (*server)->Url("/agent", "127.0.0.1") << "\n" << (dir / "ca.pem").string() << "\n";
  }

  const Error result = elevate::RequestFor(fs::path("Z:" OV_ELEVATION_TEST_PROGRAM).make_preferred().string(), 170s);
  EXPECT_FALSE(result) << result.text();

  // The copy's folder: one, protected, holding the copy, which the running service and
  // agent keep from being changed or removed.
  const std::vector<fs::path> folders = elevationFolders();
  ASSERT_EQ(folders.size(), 1u);
  // Wine keeps the entries (the administrators' as the Wine user's own SID) but neither
  // the protection nor their enforcement.
  EXPECT_NE(dacl(folders[0]).find("(A;OICI;FA;;;SY)"), std::string::npos) << dacl(folders[0]);
  const fs::path copy = folders[0] / fs::path(OV_ELEVATION_TEST_PROGRAM).filename();
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_FALSE(MoveFileW(copy.wstring().c_str(), (copy.wstring() + L".weg").c_str()));
  const std::string id = folders[0].filename().string().substr(17);
  EXPECT_TRUE(elevate::CheckRunningFrom(id)) << "the test runs from elsewhere";

  const std::vector<e2e::Event> events = (*server)->Finish(std::chrono::seconds(150));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().ok) << events.back().why;
  bool hello = false;
  for (const e2e::Event& e : events)
    if (e.event == "recv" && e.text.find("\"build\":\"0.2.90-beheerder\"") != std::string::npos) hello = true;
  EXPECT_TRUE(hello) << "no hello of the LocalSystem agent";

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  const std::wstring name = fs::path(std::string(elevate::kServicePrefix) + id).wstring();
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    SC_HANDLE s = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (s == nullptr) gone = true;
    else {
      CloseServiceHandle(s);
      std::this_thread::sleep_for(100ms);
    }
  }
  CloseServiceHandle(manager);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace orvanta
