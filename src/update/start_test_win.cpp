// The start of a placed release under Wine, with the stand-in as the release: what starts
// is the held file or nothing.
#include <winsock2.h>  // before windows.h, for the update check's HTTPS client
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "update/check.h"
#include "update/files.h"

namespace orvanta::update {
namespace {

namespace fs = std::filesystem;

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
};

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
