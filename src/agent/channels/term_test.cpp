#include "agent/channels/term.h"

#include <gtest/gtest.h>

#include <thread>

#include "json/json.h"
#include "agent/channels/sender_testing.h"
#include "testplat/shell.h"

namespace orvanta::agent {
namespace {

std::span<const uint8_t> Span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class TermChannel : public ::testing::Test {
 protected:
  void text(std::string_view t) { session->HandleText(t); }
  void input(std::string_view b) { session->HandleBinary(Span(b)); }
  std::string answer(size_t n) {
    std::vector<std::string> texts = testing::WaitTexts(*tx, n);
    if (texts.size() < n) {
      ADD_FAILURE() << "only " << texts.size() << " answers";
      return "";
    }
    return texts[n - 1];
  }
  // The notices, once there are at least n of them (or after ten seconds).
  std::vector<std::string> Notes(size_t n = 0) {
    std::unique_lock lock(notesMu);
    notesCv.wait_for(lock, std::chrono::seconds(10), [&] { return notes.size() >= n; });
    return notes;
  }
  std::shared_ptr<testplat::ScriptedTerm> open(size_t nth) {
    text(R"({"k":"open","cols":80,"rows":24})");
    return shell->WaitStarted(nth);
  }

  std::shared_ptr<testplat::ScriptedShell> shell = std::make_shared<testplat::ScriptedShell>();
  std::shared_ptr<testplat::RecordingSender> tx = std::make_shared<testplat::RecordingSender>();
  std::mutex notesMu;
  std::condition_variable notesCv;
  std::vector<std::string> notes;
  std::stop_source done;
  FakeClock clock;
  std::unique_ptr<TermSession> session = std::make_unique<TermSession>(
      shell, tx,
      [this](std::string_view t) {
        {
          std::lock_guard lock(notesMu);
          notes.emplace_back(t);
        }
        notesCv.notify_all();
      },
      done.get_token(), clock);
};

TEST_F(TermChannel, ControlMessages) {
  struct Case {
    std::string request;
    std::string answer;  // empty: none
  };
  shell->FailNext(Error("geen shell"));
  const Case cases[] = {
      {std::string(1025, ' '), ""},
      {R"({"cols":80,"rows":24})", ""},                      // no kind
      {R"({"k":"open","cols":80,"rows":24,"x":1})", ""},     // unknown member
      {R"({"k":"dance"})", ""},
      {R"({"k":"resize","cols":80,"rows":24})", ""},         // no shell
      {R"({"k":"close"})", ""},                              // no shell
      {R"({"k":"open","cols":19,"rows":24})", R"({"k":"err","err":"start"})"},
      {R"({"k":"open","cols":501,"rows":200})", R"({"k":"err","err":"start"})"},
      {R"({"k":"open","cols":80,"rows":201})", R"({"k":"err","err":"start"})"},
      {R"({"k":"open","cols":80,"rows":24})", R"({"k":"err","err":"start"})"},  // the start fails
      {R"({"k":"open","cols":20,"rows":5})", R"({"k":"ready","shell":"TestShell","user":"tester"})"},
      {R"({"k":"open","cols":500,"rows":200})", R"({"k":"err","err":"busy"})"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    text(c.request);
    if (c.answer.empty()) {
      EXPECT_EQ(tx->Texts().size(), n) << c.request.substr(0, 60);
      continue;
    }
    EXPECT_EQ(answer(++n), c.answer) << c.request;
  }
  EXPECT_EQ(Notes(), std::vector<std::string>{"Opdrachtregel geopend door KESTAMIR"});
  auto t = shell->WaitStarted(1);
  text(R"({"k":"resize","cols":100,"rows":30})");
  text(R"({"k":"resize","cols":10,"rows":30})");  // invalid: ignored
  EXPECT_EQ(t->Sizes(), (std::vector<std::pair<int, int>>{{20, 5}, {100, 30}}));
}

TEST_F(TermChannel, InputOutputAndTheShellsOwnExit) {
  auto t = open(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(answer(1), R"({"k":"ready","shell":"TestShell","user":"tester"})");
  input("dir\r");
  ASSERT_TRUE(testing::WaitBinary(*tx, 4));
  t->Output("output\r\n");
  ASSERT_TRUE(testing::WaitBinary(*tx, 12));
  EXPECT_EQ(testing::Binary(*tx), "dir\routput\r\n");
  input("exit 3\r");
  EXPECT_EQ(answer(2), R"({"k":"exit","code":3})");
  EXPECT_EQ(t->Input(), "dir\rexit 3\r");
  EXPECT_TRUE(t->Closed());
  EXPECT_EQ(Notes(2), (std::vector<std::string>{"Opdrachtregel geopend door KESTAMIR", "Opdrachtregel gesloten"}));

  // A new shell may be opened; one that exits with 0 sends "exit" without a code.
  auto t2 = open(2);
  ASSERT_TRUE(t2);
  EXPECT_EQ(answer(3), R"({"k":"ready","shell":"TestShell","user":"tester"})");
  t2->Exit(0);
  EXPECT_EQ(answer(4), R"({"k":"exit"})");
}

TEST_F(TermChannel, CloseThenReopenAndSessionEnd) {
  auto t = open(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(answer(1).substr(0, 13), R"({"k":"ready",)");
  text(R"({"k":"close"})");
  EXPECT_EQ(answer(2), R"({"k":"exit","code":-1})");
  EXPECT_TRUE(t->Closed());
  auto t2 = open(2);
  ASSERT_TRUE(t2);
  EXPECT_EQ(answer(3).substr(0, 13), R"({"k":"ready",)");
  done.request_stop();
  EXPECT_EQ(answer(4), R"({"k":"exit","code":-1})");
  EXPECT_TRUE(t2->Closed());
  // The stopped shell's pump ends silently: one "exit" only.
  text(R"({"k":"open","cols":80,"rows":24})");
  EXPECT_EQ(answer(5), R"({"k":"err","err":"busy"})");
  session.reset();
  EXPECT_EQ(tx->Texts().size(), 5u);
  EXPECT_EQ(Notes().size(), 2u);  // two openings, no "gesloten" for stopped shells
}

TEST_F(TermChannel, InputLimits) {
  auto t = open(1);
  ASSERT_TRUE(t);
  input(std::string(16385, 'a'));  // too long: dropped whole
  input("");
  for (int i = 0; i < 5; ++i) input(std::string(14000, 'b'));  // 70,000 bytes: the fifth exceeds 65,536
  EXPECT_EQ(t->Input().size(), 4u * 14000);
  clock.Advance(std::chrono::seconds(1));
  input("c");
  EXPECT_EQ(t->Input().size(), 4u * 14000 + 1);
  // Input without a shell is dropped.
  text(R"({"k":"close"})");
  input("d");
  EXPECT_EQ(t->Input().back(), 'c');
}

// Output stops being read while more than 1 MiB is queued and goes on when the channel
// reports its low mark, or after a second at the latest.
TEST_F(TermChannel, OutputPausesWhileTheChannelIsFull) {
  tx->SetBuffered(kTermPauseMark + 1);
  auto t = open(1);
  ASSERT_TRUE(t);
  t->Output("first");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  session->BufferedLow();  // still full: the pump looks again and waits on
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(t->Pending(), 5u);
  EXPECT_EQ(testing::BinaryCount(*tx), 0u);
  // Each piece sent fills the channel again.
  tx->OnSend([this](const auto&) { tx->SetBuffered(kTermPauseMark + 1); });
  tx->SetBuffered(kTermLowMark);
  session->BufferedLow();
  ASSERT_TRUE(testing::WaitBinary(*tx, 5));
  t->Output("second");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(t->Pending(), 6u);
  tx->OnSend(nullptr);
  tx->SetBuffered(0);
  clock.Advance(kTermLowWait);  // no low event: the wait ends after a second
  ASSERT_TRUE(testing::WaitBinary(*tx, 11));
  EXPECT_EQ(testing::Binary(*tx), "firstsecond");
}

TEST_F(TermChannel, SessionEndWhilePaused) {
  tx->SetBuffered(kTermPauseMark + 1);
  auto t = open(1);
  ASSERT_TRUE(t);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  done.request_stop();
  EXPECT_EQ(answer(2), R"({"k":"exit","code":-1})");
  session.reset();  // the paused pump ends at once
  EXPECT_TRUE(t->Closed());
  EXPECT_EQ(testing::BinaryCount(*tx), 0u);
}

// "close" ends the pump of its shell also while it waits for a full channel to drain:
// open and close again and again leave no pump behind.
TEST_F(TermChannel, CloseEndsAPausedPump) {
  tx->SetBuffered(kTermPauseMark + 1);
  for (size_t i = 1; i <= 40; ++i) {
    auto t = open(i);
    ASSERT_TRUE(t);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    text(R"({"k":"close"})");
    EXPECT_EQ(answer(2 * i), R"({"k":"exit","code":-1})");
    // Real time, generously: the pump wakes and ends.
    for (int waited = 0; clock.Sleepers() > 0 && waited < 60000; waited += 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(clock.Sleepers(), 0) << "cycle " << i << ": the closed shell's pump still waits";
  }
  EXPECT_EQ(testing::BinaryCount(*tx), 0u);
}

TEST_F(TermChannel, OutputSendErrorWaitsForTheShell) {
  auto t = open(1);
  ASSERT_TRUE(t);
  ASSERT_EQ(answer(1).substr(0, 13), R"({"k":"ready",)");
  tx->FailSends(Error("kanaal dicht"));
  t->Output("lost");
  EXPECT_EQ(tx->Texts().size(), 1u);
  tx->FailSends({});
  t->Exit(5);
  EXPECT_EQ(answer(2), R"({"k":"exit","code":5})");
}

}  // namespace
}  // namespace orvanta::agent
