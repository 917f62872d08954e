/*
 * Tests the session log against a temporary folder, with a fake clock fixed at one instant and a
 * text sink that captures the echo. Each test builds its files directly with Put or ofstream, then
 * drives openSessionLog, pruneLog or SessionLog::Add. It checks the exact bytes on disk, the echo
 * text, and the in-memory list and hook. The cases cover encoding and echo format, what pruning
 * drops and keeps, a failed replace, streaming of a file over the cap, the refusal cap's single
 * marker, and memory-only fallback with the 1000-entry limit.
 */
#include "agent/session_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/file_testing.h"
#include "testplat/testplat.h"

namespace orvanta::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Slurp;

void Put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the random seed and the test name, so each test uses its own folder.
    // It is cleared first in case an earlier run left files behind.
    dir_ = fs::temp_directory_path() /
           ("ov-sessionlog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The log sits one folder down, so opening it also tests that the missing folder is created.
  fs::path path() const { return dir_ / "Orvanta" / "sessies.log"; }

  fs::path dir_;
  // 2026-12-14 09:05:03 UTC
  FakeClock clock_{WallTime(std::chrono::seconds(1797239103))};
  std::shared_ptr<testplat::TextSink> out_ = std::make_shared<testplat::TextSink>();
};

TEST_F(SessionLogTest, LinesAndEchoes) {
  auto log = openSessionLog(path(), out_, clock_);
  ASSERT_TRUE(log->HasFile());
  // The given Time is replaced by the clock's and the empty Mode becomes attended, as the first
  // expected line shows.
  log->Add(LogEntry{.Time = "1999-01-01T00:00:00Z", .Outcome = "geweigerd", .Reason = "bundle_invalid", .Check = "C1"});
  log->Add(LogEntry{.Operator = "anna", .Credential = "Key \"1\"", .Mode = "unattended", .Outcome = "beëindigd",
                    .SessionID = "ERERERERERERERERERERER", .Duration = "5m0s"});
  // Empty reason, check, detail, session_id and duration are left out of the JSON, while empty
  // operator and credential still appear. The credential's quotes are escaped.
  EXPECT_EQ(Slurp(path()),
            "{\"time\":\"2026-12-14T09:05:03Z\",\"operator\":\"\",\"credential\":\"\",\"mode\":\"attended\","
            "\"outcome\":\"geweigerd\",\"reason\":\"bundle_invalid\",\"check\":\"C1\"}\n"
            "{\"time\":\"2026-12-14T09:05:03Z\",\"operator\":\"anna\",\"credential\":\"Key \\\"1\\\"\","
            "\"mode\":\"unattended\",\"outcome\":\"beëindigd\",\"session_id\":\"ERERERERERERERERERERER\","
            "\"duration\":\"5m0s\"}\n");
  // The echo adds operator and key only when an operator is set, and the key is quoted.
  EXPECT_EQ(out_->Text(),
            "[logboek] 2026-12-14T09:05:03Z geweigerd reden=bundle_invalid (C1)\n"
            "[logboek] 2026-12-14T09:05:03Z beëindigd operator=anna sleutel=\"Key \\\"1\\\"\" duur=5m0s\n");
  Result<std::string> bare = json::Encode(LogEntry{.Time = "t", .Mode = "attended", .Outcome = "geaccepteerd"});
  EXPECT_EQ(*bare, R"({"time":"t","operator":"","credential":"","mode":"attended","outcome":"geaccepteerd"})");
}

TEST_F(SessionLogTest, PruneDropsOldEntriesOnly) {
  fs::create_directories(path().parent_path());
  const std::string recent = "{\"time\":\"2026-06-01T00:00:00Z\",\"outcome\":\"geweigerd\"}\n";
  const std::string old = "{\"time\":\"2025-12-13T09:05:02Z\",\"outcome\":\"geweigerd\"}\n";
  const std::string keep = "not json\n{\"time\":\"gisteren\"}\n{\"outcome\":\"x\"}\n";
  // Covers two expired lines, a blank line, unreadable lines that must survive, and a final line
  // with no line feed.
  Put(path(), old + "  \n" + recent + keep + old + "{\"time\":\"2026-01-01T00:00:00Z\"}");
  auto log = openSessionLog(path(), out_, clock_);
  // Only the two old lines and the blank line are gone; the unreadable lines stay and the final
  // line gains a line feed.
  EXPECT_EQ(Slurp(path()), recent + keep + "{\"time\":\"2026-01-01T00:00:00Z\"}\n");
  EXPECT_EQ(out_->Text(), "2 regels ouder dan de bewaartermijn uit het logboek verwijderd.\n");

  // Nothing old: left byte for byte, blank lines included.
  const std::string untouched = recent + "\n\n" + recent;
  // Nothing expired, so the replace never happens and even the blank lines remain.
  Put(path(), untouched);
  EXPECT_EQ(*pruneLog(path(), clock_.Now() - kSessionLogRetention), 0);
  EXPECT_EQ(Slurp(path()), untouched);
  // A missing file prunes to zero without an error.
  EXPECT_EQ(*pruneLog(dir_ / "absent.log", clock_.Now()), 0);
}

TEST_F(SessionLogTest, FailedReplaceKeepsTheOldLog) {
  fs::create_directories(path().parent_path());
  const std::string before = "{\"time\":\"2020-01-01T00:00:00Z\",\"outcome\":\"geweigerd\"}\n"
                             "{\"time\":\"2026-12-01T00:00:00Z\",\"outcome\":\"geaccepteerd\"}\n";
  Put(path(), before);
  fs::path tried;
  Result<int64_t> removed = pruneLog(path(), clock_.Now() - kSessionLogRetention,
                                     [&](const fs::path& from, const fs::path&) {
                                       tried = from;
                                       // The replacer runs only after the side copy is fully
                                       // written and closed.
                                       EXPECT_TRUE(fs::exists(from));  // the pruned copy is complete
                                       return Error("schijf weigert");
                                     });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "schijf weigert");
  EXPECT_EQ(Slurp(path()), before);
  EXPECT_FALSE(tried.empty());
  // After a failed replace, the side copy is deleted and the original is left unchanged.
  EXPECT_FALSE(fs::exists(tried));  // the copy is cleaned up
}

TEST_F(SessionLogTest, PruneStreamsALogOverTheCap) {
  fs::create_directories(path().parent_path());
  const std::string old = "{\"time\":\"2020-01-01T00:00:00Z\",\"outcome\":\"geweigerd\"}\n";
  const std::string recent = "{\"time\":\"2026-12-01T00:00:00Z\",\"outcome\":\"geweigerd\"}\n";
  {
    std::ofstream f(path(), std::ios::binary);
    // The loop stops only once the bytes written exceed kSessionLogCap, so the file is larger than
    // the cap.
    for (int64_t n = 0; n * static_cast<int64_t>(old.size()) <= kSessionLogCap; ++n) f << old;
    // At 100,000 bytes, this line is past the 64 KiB decode limit and must come through unchanged
    // even though it is not JSON.
    f << std::string(100'000, 'x') << "\n" << recent;  // a long line is kept as it stands
  }
  Result<int64_t> removed = pruneLog(path(), clock_.Now() - kSessionLogRetention);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_GT(*removed, kSessionLogCap / static_cast<int64_t>(old.size()));
  EXPECT_EQ(Slurp(path()), std::string(100'000, 'x') + "\n" + recent);
  EXPECT_FALSE(fs::exists(fs::path(path()) += ".nieuw"));
}

TEST_F(SessionLogTest, CapStopsRefusalsWithOneMarker) {
  fs::create_directories(path().parent_path());
  const std::string recent = "{\"time\":\"2026-12-01T00:00:00Z\"}\n";
  {
    std::ofstream f(path(), std::ios::binary);
    // The file stays just under 60 bytes short of the cap, so any full entry of more than 60 bytes
    // crosses it.
    for (int64_t n = 0; (n + 1) * static_cast<int64_t>(recent.size()) < kSessionLogCap - 60; ++n) f << recent;
  }
  const auto before = fs::file_size(path());
  auto log = openSessionLog(path(), nullptr, clock_);
  log->Add(LogEntry{.Outcome = "geweigerd", .Reason = "busy", .Check = "C11"});
  log->Add(LogEntry{.Outcome = "geweigerd", .Reason = "busy", .Check = "C11"});
  log->Add(LogEntry{.Operator = "anna", .Outcome = "geaccepteerd"});
  const std::string tail = Slurp(path()).substr(before);
  // The first refusal crosses the cap and leaves only the marker, the second leaves nothing, and
  // the acceptance is still written.
  EXPECT_EQ(tail,
            "{\"time\":\"2026-12-14T09:05:03Z\",\"operator\":\"\",\"credential\":\"\",\"mode\":\"attended\","
            "\"outcome\":\"geweigerd\",\"reason\":\"log_full\",\"detail\":\"het logboek is vol; verdere weigeringen "
            "staan niet in dit bestand\"}\n"
            "{\"time\":\"2026-12-14T09:05:03Z\",\"operator\":\"anna\",\"credential\":\"\",\"mode\":\"attended\","
            "\"outcome\":\"geaccepteerd\"}\n");
  // The cap limits only the file; all three entries stay in memory.
  EXPECT_EQ(log->Entries().size(), 3u);
}

TEST_F(SessionLogTest, MemoryListAndHook) {
  // A plain file where the folder should be makes opening fail, forcing the memory-only fallback.
  Put(dir_ / "Orvanta", "a file where the folder should be");
  auto log = openSessionLog(path(), out_, clock_);
  EXPECT_FALSE(log->HasFile());
  EXPECT_TRUE(out_->Text().ends_with("Let op: het logboek " + path().string() +
                                     " is niet te openen; sessies worden alleen hier getoond.\n"));
  int calls = 0;
  log->SetHook([&](const LogEntry& e) {
    ++calls;
    EXPECT_EQ(e.Time, "2026-12-14T09:05:03Z");
    EXPECT_EQ(e.Mode, "attended");
    (void)log->Entries();  // the hook runs outside the log's lock
  });
  // 1001 adds push the first entry out, leaving details 1 through 1000 in order, while the hook
  // still runs for every add.
  for (int i = 0; i < 1001; ++i) log->Add(LogEntry{.Outcome = "geweigerd", .Detail = std::to_string(i)});
  const std::vector<LogEntry> entries = log->Entries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().Detail, "1");
  EXPECT_EQ(entries.back().Detail, "1000");
  EXPECT_EQ(calls, 1001);
}

}  // namespace
}  // namespace orvanta::agent
