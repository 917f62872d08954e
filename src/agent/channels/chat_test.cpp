/*
 * Tests ChatSession's two directions. A table drives console messages and checks what the window
 * shows; other tests cover the per-window limit, the single start and close, and ignored send
 * errors. Time moves only when a test advances the fake clock. Worker-side tests wait on clock
 * readings and sender counts so that they do not depend on timing.
 */
#include "agent/channels/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

#include "agent/channels/channel_testing.h"
#include "testplat/channels.h"

namespace orvanta::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fake clock that counts its readings, so that a test can wait until the chat worker
// has looked at a line (it reads the clock once for every line it rate-checks).
class CountingClock final : public FakeClock {
 public:
  // Each reading is counted under the lock; waiters are woken after the lock is released.
  MonoTime Monotonic() override {
    const MonoTime now = FakeClock::Monotonic();
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    cv_.notify_all();
    return now;
  }
  // Gives up after 10 seconds and returns false, so a stuck worker fails the test instead of
  // hanging it.
  bool WaitForReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
};

// The text goes in unescaped, so callers write any JSON escapes themselves. The fixed part is 18
// bytes long.
std::string Msg(std::string_view t) { return R"({"k":"msg","t":")" + std::string(t) + R"("})"; }

struct ConsoleCase {
  const char* name;
  std::string text;
  std::vector<std::string> shown;
};

class ChatConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ChatConsole, Shows) {
  FakeClock clock;
  testplat::ScriptedChat ui;
  testplat::RecordingSender tx;
  std::stop_source done;
  ChatSession s(ui, tx, "Eva van Helpdesk", done.get_token(), clock);
  s.HandleText(GetParam().text);
  EXPECT_EQ(ui.Shown(), GetParam().shown);
}

// "longest text" is 18 + 8174 = 8192 bytes and is shown cut to 1000 characters; one more byte
// makes the message too long and it is dropped. "cleaned" expects the tab as a space, CR LF as a
// newline, the U+202E control gone and the ends trimmed.
const ConsoleCase kConsole[] = {
    {"line", Msg("Hallo, ik kijk even mee"), {"Hallo, ik kijk even mee"}},
    {"cleaned", Msg(" \\u202eA\\tB\\r\\nC "), {"A B\nC"}},
    {"only blanks and controls", Msg(" \\u0007 \\t "), {}},
    {"extra member", R"({"k":"msg","t":"hoi","x":1})", {}},
    {"without t", R"({"k":"msg"})", {}},
    {"other kind", R"({"k":"typing","t":"hoi"})", {}},
    {"name in other case", R"({"k":"msg","T":"hoi"})", {}},
    {"duplicate member", R"({"k":"msg","t":"a","t":"b"})", {}},
    {"not JSON", "hoi", {}},
    {"longest text", Msg(std::string(8192 - 18, 'a')), {std::string(1000, 'a')}},
    {"one byte too long", Msg(std::string(8193 - 18, 'a')), {}},
};

INSTANTIATE_TEST_SUITE_P(Messages, ChatConsole, ::testing::ValuesIn(kConsole), testing::CaseName());

TEST(ChatSession, ConsoleLinesPerWindow) {
  FakeClock clock;
  testplat::ScriptedChat ui;
  testplat::RecordingSender tx;
  std::stop_source done;
  ChatSession s(ui, tx, "Eva van Helpdesk", done.get_token(), clock);
  // The sixth line is refused because five already fill the window.
  for (int i = 1; i <= 6; ++i) s.HandleText(Msg(std::to_string(i)));
  s.HandleText(Msg(""));  // empty lines are not counted
  // A full second later a new window starts, so "7" is shown.
  clock.Advance(std::chrono::seconds(1));
  s.HandleText(Msg("7"));
  EXPECT_THAT(ui.Shown(), ElementsAre("1", "2", "3", "4", "5", "7"));
}

TEST(ChatSession, LocalLinesGoOutCleanedAndLimited) {
  CountingClock clock;
  testplat::ScriptedChat ui;
  testplat::RecordingSender tx;
  std::stop_source done;
  // Held by pointer so that the test can destroy the session partway through and check the close.
  auto s = std::make_unique<ChatSession>(ui, tx, "Eva van Helpdesk", done.get_token(), clock);
  EXPECT_THAT(ui.Starts(), IsEmpty());
  s->Start();
  // The second Start must not open the window again.
  s->Start();
  EXPECT_THAT(ui.Starts(), ElementsAre("Eva van Helpdesk"));

  ASSERT_TRUE(ui.Type("een\ttwee"));
  ASSERT_TRUE(ui.Type(" \r\n "));  // nothing left: skipped, not counted
  // The expected output shows this line cut to 1000 characters before it is sent.
  ASSERT_TRUE(ui.Type(std::string(1200, 'x')));
  for (int i = 3; i <= 6; ++i) ASSERT_TRUE(ui.Type(std::to_string(i)));
  ASSERT_TRUE(clock.WaitForReads(6));  // six lines rate-checked, the sixth refused
  // Advancing only after six readings keeps "6" in the old, full window.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ui.Type("7"));
  ASSERT_TRUE(tx.WaitForCount(6));
  EXPECT_THAT(tx.Texts(), ElementsAre(R"({"k":"msg","t":"een twee"})",
                                      R"({"k":"msg","t":")" + std::string(1000, 'x') + R"("})",
                                      Msg("3"), Msg("4"), Msg("5"), Msg("7")));

  EXPECT_EQ(ui.Stops(), 0);
  done.request_stop();
  // The window closes when done fires, before the session is destroyed; the reset then joins the
  // worker, and the window must not be closed a second time.
  EXPECT_TRUE(ui.WaitForStop());
  s.reset();
  EXPECT_EQ(ui.Stops(), 1);
}

TEST(ChatSession, NeverStartedNeverOpensOrCloses) {
  FakeClock clock;
  testplat::ScriptedChat ui;
  testplat::RecordingSender tx;
  std::stop_source done;
  {
    ChatSession s(ui, tx, "Eva van Helpdesk", done.get_token(), clock);
    // Done fires without Start, so the destructor must neither open nor close the window.
    done.request_stop();
  }
  EXPECT_THAT(ui.Starts(), IsEmpty());
  EXPECT_EQ(ui.Stops(), 0);
}

TEST(ChatSession, SendErrorsAreIgnored) {
  FakeClock clock;
  testplat::ScriptedChat ui;
  testplat::RecordingSender tx;
  tx.FailSends(Error("kanaal dicht"));
  std::stop_source done;
  ChatSession s(ui, tx, "Eva van Helpdesk", done.get_token(), clock);
  s.Start();
  ASSERT_TRUE(ui.Type("a"));
  // Waiting for the failure makes sure "a" was sent and lost before sends succeed again.
  ASSERT_TRUE(tx.WaitForFailures(1));
  tx.FailSends({});
  ASSERT_TRUE(ui.Type("b"));
  ASSERT_TRUE(tx.WaitForCount(1));
  EXPECT_THAT(tx.Texts(), ElementsAre(Msg("b")));
}

}  // namespace
}  // namespace orvanta::agent
