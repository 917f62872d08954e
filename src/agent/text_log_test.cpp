/*
 * Tests the text log against a recording mirror and a fake clock fixed at a known instant. TZ is
 * set to UTC, so the local-time prefixes match the clock exactly. Each test works in its own
 * temporary folder, named from the run's random seed and the test name, and removed before and
 * after.
 */
#include "agent/text_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "agent/file_testing.h"

namespace orvanta::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Recorder final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu);
    got.append(text);
  }
  std::mutex mu;
  std::string got;
};

using testing::Slurp;

class TextLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // With UTC0, LocalTime returns the fake clock's wall time, so prefixes can be compared as
    // fixed text.
    _putenv_s("TZ", "UTC0");
    _tzset();
#else
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
    dir_ = fs::temp_directory_path() /
           ("ov-textlog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  // 2026-12-14 09:05:03 UTC
  FakeClock clock_{WallTime(std::chrono::seconds(1797239103))};
  std::shared_ptr<Recorder> mirror_ = std::make_shared<Recorder>();
};

TEST_F(TextLogTest, PrefixesEachLineOfTheFileAndMirrorsTheTextUnchanged) {
  const fs::path path = dir_ / "Orvanta" / "agent.log";
  auto log = OpenTextLog(path, mirror_, clock_);
  ASSERT_NE(log, mirror_);
  log->Write("a");
  // "a" was stamped at 09:05:03 when its line began; "b\n" only ends that line, so the new time
  // first appears on "c".
  clock_.Advance(2s);  // the prefix is taken where the line starts
  log->Write("b\n");
  // One call with two lines: both take the same prefix, 09:05:05.
  log->Write("c\nd\n");
  // An empty write adds nothing and leaves the line-start flag unchanged.
  log->Write("");
  clock_.Advance(61s);
  log->Write("e");
  EXPECT_EQ(mirror_->got, "ab\nc\nd\ne");
  EXPECT_EQ(Slurp(path),
            "2026-12-14 09:05:03 ab\n"
            "2026-12-14 09:05:05 c\n"
            "2026-12-14 09:05:05 d\n"
            "2026-12-14 09:06:06 e");
  // The first Close succeeds and the second reports that no file is open.
  EXPECT_FALSE(static_cast<TextLog&>(*log).Close());
  EXPECT_TRUE(static_cast<TextLog&>(*log).Close());
  log->Write("na het sluiten\n");  // the mirror still gets it
  EXPECT_EQ(mirror_->got, "ab\nc\nd\nena het sluiten\n");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Mode bits are checked off Windows only: 0600 for the file and 0700 for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(TextLogTest, MovesAFileOverTwoMebibytesAsideAtOpen) {
  struct Case {
    int64_t size;
    bool moved;
  };
  // The two sizes straddle the strict "greater than" test: exactly kTextLogRotateSize stays, and
  // one byte more is moved.
  for (const Case c : {Case{kTextLogRotateSize, false}, Case{kTextLogRotateSize + 1, true}}) {
    SCOPED_TRACE(c.size);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path path = dir_ / "agent.log";
    const fs::path old = dir_ / "agent.old.log";
    std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(c.size), 'o');
    // A stale old file shows that moving aside replaces it rather than failing.
    std::ofstream(old, std::ios::binary) << "eerder";
    auto log = OpenTextLog(path, mirror_, clock_);
    log->Write("nieuw\n");
    log.reset();
    if (c.moved) {
      EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(Slurp(path), "2026-12-14 09:05:03 nieuw\n");
    } else {
      EXPECT_EQ(Slurp(old), "eerder");
      // The 26 bytes are the 20-character prefix plus "nieuw\n".
      EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(c.size) + 26);
    }
  }
}

TEST_F(TextLogTest, OldNameReplacesTheExtension) {
  EXPECT_EQ(OldTextLogPath("/a/agent.log"), fs::path("/a/agent.old.log"));
  EXPECT_EQ(OldTextLogPath("/a.b/agent"), fs::path("/a.b/agent.old.log"));
  // Backslash counts as a separator, so the dot in "x.y" is ignored.
  EXPECT_EQ(OldTextLogPath("C:\\x.y\\agent.txt"), fs::path("C:\\x.y\\agent.old.log"));
}

TEST_F(TextLogTest, StopsWritingTheFileAfterTheCap) {
  const fs::path path = dir_ / "agent.log";
  auto log = OpenTextLog(path, mirror_, clock_);
  // With its newline, each line is exactly 1 MiB.
  const std::string line(1024 * 1024 - 1, 'x');
  for (int i = 0; i < 9; ++i) log->Write(line + "\n");
  log.reset();
  // Eight lines of 1 MiB and their prefixes pass the cap; the ninth is not written.
  EXPECT_EQ(fs::file_size(path), 8u * (20 + 1024 * 1024));
  // The mirror gets all nine lines, with no prefixes.
  EXPECT_EQ(mirror_->got.size(), 9u * 1024 * 1024);
}

TEST_F(TextLogTest, FallsBackToTheMirrorWhenTheFileCannotBeOpened) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "bestand") << "x";
  fs::create_directories(dir_ / "map.log");
  // The first path needs a folder where a regular file stands, so MakeFolder fails; the second
  // path is itself a folder, so opening it fails.
  for (const fs::path& path : {dir_ / "bestand" / "sub" / "agent.log", dir_ / "map.log"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(OpenTextLog(path, mirror_, clock_), mirror_);
  }
}

TEST_F(TextLogTest, ConcurrentWritesStayWhole) {
  const fs::path path = dir_ / "agent.log";
  auto log = OpenTextLog(path, mirror_, clock_);
  {
    // The jthreads join when this block ends, before the log is reset and read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          std::string line = "t";
          line.append(std::to_string(t)).append(" regel ").append(std::to_string(i)).append("\n");
          log->Write(line);
        }
      });
    }
  }
  log.reset();
  std::istringstream in(Slurp(path));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Every line must begin with a prefix followed by "t"; interleaved writes would put text or a
    // prefix mid-line.
    EXPECT_EQ(line.rfind("2026-12-14 09:05:03 t", 0), 0u) << line;
  }
  // 4 threads times 200 writes.
  EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace orvanta::agent
