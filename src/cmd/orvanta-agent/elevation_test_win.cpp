// The elevation path under Wine: the held executable, and one whole elevation from the
// UAC request ("runas", which Wine grants without a prompt) through "verhoog", the
// one-shot service and the LocalSystem agent in the user's session to its readiness and
// its connection to the test rendezvous server.
#include <winsock2.h>  // before windows.h, for the relay's sockets
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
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

  EXPECT_FALSE(elevate::HoldOwnExecutable());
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

// The text of the message box that process pid shows, which is then closed; empty when
// the process ended without one (or showed none within two minutes).
std::wstring takeMessageBox(HANDLE process, DWORD pid) {
  struct Find {
    DWORD pid;
    HWND box = nullptr;
  } find{pid};
  for (int i = 0; i < 1200; ++i) {
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Find*>(p);
          DWORD owner = 0;
          GetWindowThreadProcessId(w, &owner);
          wchar_t cls[16] = {};
          GetClassNameW(w, cls, 16);
          if (owner != f->pid || std::wstring_view(cls) != L"#32770") return TRUE;
          f->box = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    wchar_t text[1024] = {};
    // The box's text control, once the box has made it.
    if (find.box != nullptr && GetDlgItemTextW(find.box, 0xFFFF, text, 1024) > 0) {
      PostMessageW(find.box, WM_COMMAND, IDOK, 0);
      return text;
    }
    if (WaitForSingleObject(process, 100) == WAIT_OBJECT_0) return {};
  }
  return {};
}

// "verhoog" started, and before its first line runs its file is renamed and another
// program put at its path: it refuses through its message box and exit code 1 and makes
// no folder (so neither a copy nor a service). The other program is the same program with
// one more byte, which would run as the service as well as the real one.
TEST(HeldExecutable, VerhoogWhoseFileWasReplacedRefuses) {
  std::error_code ec;
  for (const fs::path& f : elevationFolders()) fs::remove_all(f, ec);
  const fs::path dir = fs::temp_directory_path() / "ov-vervangen";
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path exe = dir / "orvanta-abcde12345.exe";
  const fs::path program = fs::path("Z:" OV_ELEVATION_TEST_PROGRAM).make_preferred();
  ASSERT_TRUE(CopyFileW(program.c_str(), exe.c_str(), FALSE));

  std::wstring cmd = L"\"" + exe.wstring() + L"\" verhoog";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                             dir.c_str(), &si, &pi));
  ASSERT_TRUE(MoveFileW(exe.c_str(), (exe.wstring() + L".weg").c_str()));
  ASSERT_TRUE(CopyFileW(program.c_str(), exe.c_str(), FALSE));
  std::ofstream(exe, std::ios::binary | std::ios::app) << '\0';
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  const std::wstring box = takeMessageBox(pi.hProcess, pi.dwProcessId);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120'000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(fs::path(box).string(),
            "Beheerdersrechten geven is niet gelukt:\n\neigen exe is niet het draaiende programma: ander bestand");
  EXPECT_TRUE(elevationFolders().empty());
  fs::remove_all(dir, ec);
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

  // Two leftovers in Program Files: the folder of an elevation that still runs (its
  // readiness event exists, its copy is not there yet), which stays, and that of an ended
  // one, which goes.
  const fs::path programFiles = fs::path(*elevate::Dir("0123456789abcdef")).parent_path();
  const fs::path running = programFiles / "Orvanta-verhoogd-00000000000000ab";
  const fs::path ended = programFiles / "Orvanta-verhoogd-00000000000000cd";
  fs::create_directories(running);
  fs::create_directories(ended);
  HANDLE runningEvent = CreateEventW(nullptr, TRUE, FALSE, L"Global\\OrvantaVerhoogd-00000000000000ab-gereed");
  ASSERT_NE(runningEvent, nullptr);
  // Someone who sees the new folder at once makes its readiness event, if he can be first.
  std::atomic<bool> done{false};
  int seen = 0, first = 0;
  std::vector<HANDLE> taken;
  std::thread squatter([&] {
    std::set<fs::path> known = {running, ended};
    for (bool last = false; !last;) {
      last = done;  // one more look once the request has ended
      for (const fs::path& f : elevationFolders()) {
        if (!known.insert(f).second) continue;
        ++seen;
        const std::wstring name = L"Global\\OrvantaVerhoogd-" + f.filename().wstring().substr(17) + L"-gereed";
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (h != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) ++first;
        if (h != nullptr) taken.push_back(h);
      }
      Sleep(1);
    }
  });

  const Error result = elevate::RequestFor(fs::path("Z:" OV_ELEVATION_TEST_PROGRAM).make_preferred().string(), 170s);
  done = true;
  squatter.join();
  EXPECT_FALSE(result) << result.text();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(first, 0) << "the readiness event was made by someone else first";
  for (HANDLE h : taken) CloseHandle(h);
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(ended));
  CloseHandle(runningEvent);
  fs::remove_all(running, ec);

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
