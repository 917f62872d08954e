// The start of a placed release under Wine, with the stand-in as the release: what starts
// is the held file or nothing, and the started program can hold its own file.
#include <winsock2.h>  // before windows.h, for the update check's HTTPS client
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "update/check.h"
#include "update/files.h"

namespace orvanta::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in placed as version 0.2.91 through the update's own files, held as the
// update check hands it to the start; its report goes to ran.txt.
struct Placed {
  fs::path dir, versions, exe, report;
  std::unique_ptr<HeldFile> file;

  explicit Placed(const char* name) {
    dir = fs::temp_directory_path() / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    versions = dir / "versies";
    fs::create_directories(versions / "0.2.91");
    exe = versions / "0.2.91" / "orvanta-abcde12345.exe";
    report = dir / "ran.txt";
    auto writing = SystemFiles().Create(versions, "orvanta");
    if (!writing) return;
    if ((*writing)->Write(readAll(fs::path("Z:" OV_RELEASE_STANDIN).make_preferred()))) return;
    auto held = (*writing)->Hold();
    if (!held || (*held)->MoveTo(exe)) return;
    (*held)->Keep();
    file = std::move(*held);
    SetEnvironmentVariableW(L"ORVANTA_TEST_RELEASE_OUT", report.c_str());
  }
  ~Placed() {
    file.reset();
    SetEnvironmentVariableW(L"ORVANTA_TEST_RELEASE_OUT", nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The stand-in's report, once it is written (at most two minutes).
  std::map<std::string, std::string> Report() const {
    std::map<std::string, std::string> out;
    for (int i = 0; i < 1200 && out.count("proces") == 0; ++i) {
      std::istringstream lines(readAll(report));
      for (std::string line; std::getline(lines, line);) {
        const size_t sep = line.find(": ");
        if (sep != std::string::npos) out[line.substr(0, sep)] = line.substr(sep + 2);
      }
      if (out.count("proces") == 0) std::this_thread::sleep_for(100ms);
    }
    return out;
  }
};

// The started release holds its own file, and the agent that started it no longer does:
// once the agent lets go, the file still cannot be renamed nor written.
TEST(StartHeld, TheStartedReleaseHoldsItsOwnFile) {
  Placed placed("ov-start-houdt");
  ASSERT_TRUE(placed.file);
  SetEnvironmentVariableW(L"ORVANTA_TEST_RELEASE_HOLD", L"1");
  SetEnvironmentVariableW(L"ORVANTA_TEST_RELEASE_LIFE", L"120000");
  auto started = StartHeld(*placed.file, "0.2.91", {});
  SetEnvironmentVariableW(L"ORVANTA_TEST_RELEASE_HOLD", nullptr);
  SetEnvironmentVariableW(L"ORVANTA_TEST_RELEASE_LIFE", nullptr);
  ASSERT_TRUE(started) << started.error().text();
  std::map<std::string, std::string> said = placed.Report();
  ASSERT_EQ(said.count("proces"), 1u) << readAll(placed.report);
  EXPECT_EQ(said["vastgehouden"], "ja");
  EXPECT_TRUE(fs::equivalent(fs::path(said["nieuwe versie"]), placed.exe));

  placed.file.reset();
  EXPECT_FALSE(MoveFileW(placed.exe.c_str(), (placed.exe.wstring() + L".weg").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  HANDLE w = CreateFileW(placed.exe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);

  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(said["proces"])));
  ASSERT_NE(p, nullptr);
  TerminateProcess(p, 0);
  WaitForSingleObject(p, 60'000);
  CloseHandle(p);
}

// Right before the process is created, the version folder is moved away around the held
// file and another program put at the same path: it is never run, and the start fails.
TEST(StartHeld, AnotherFileAtThePathNeverRuns) {
  Placed placed("ov-start-verwisseld");
  ASSERT_TRUE(placed.file);
  bool swapped = false;
  auto started = StartHeld(*placed.file, "0.2.91", [&] {
    swapped = MoveFileW((placed.versions / "0.2.91").c_str(), (placed.versions / "weg").c_str()) &&
              CreateDirectoryW((placed.versions / "0.2.91").c_str(), nullptr) &&
              CopyFileW(fs::path("Z:" OV_RELEASE_STANDIN).make_preferred().c_str(), placed.exe.c_str(), TRUE);
  });
  ASSERT_TRUE(swapped) << "Wine let the folder be moved when this test was written";
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("gestart programma is niet het gecontroleerde bestand: "))
      << started.error().text();
  // Ended before its first instruction, the other program has said nothing.
  EXPECT_FALSE(fs::exists(placed.report)) << readAll(placed.report);
}

}  // namespace
}  // namespace orvanta::update
