/*
 * Tests UiBridge with a real UiModel and FakeNative, whose consent box blocks on a condition
 * variable until the test answers it or the question is withdrawn. The cases cover a failed start
 * that leaves every call inert, a repeated start, check-code formatting and session texts. They
 * also check that repeated clicks give one token per signal, and chat conversion with the
 * eight-line queue limit. Consent in the window is tested for each button, a timeout and a stop.
 * Retry is ended by Finished. The box path is checked on a thread of its own.
 */
#include "winplat/ui_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "winplat/ui_testing.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The native side without windows: the start result is scripted and a box waits until
// the test answers it or the question is withdrawn.
class FakeNative final : public UiNative {
 public:
  // Start returns this value; -2 makes StartUI fail.
  int startResult = 0;
  int starts = 0;
  int Start(bool) override {
    ++starts;
    return startResult;
  }

  // Records its arguments and marks the box open for WaitOpen. It then blocks until Answer sets a
  // non-negative answer or withdrawn is set; a withdrawal wins and returns 0, which means refused.
  int BoxConsent(std::u16string_view caption, std::u16string_view text, std::u16string_view format, int seconds,
                 std::shared_ptr<std::atomic<bool>> withdrawn) override {
    std::unique_lock lock(mu);
    this->caption = caption;
    this->text = text;
    this->format = format;
    this->seconds = seconds;
    this->withdrawn = withdrawn;
    open = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer >= 0 || *withdrawn; });
    open = false;
    return *withdrawn ? 0 : answer;
  }
  // Only counts and wakes the waiter; the bridge's stop callback has already set withdrawn before
  // calling this.
  void BoxConsentCancel() override {
    std::lock_guard lock(mu);
    ++cancels;
    cv.notify_all();
  }
  // Answers at once with the scripted answer and records its thread so the test can check it was
  // not the caller's.
  int BoxRetry(std::u16string_view caption, std::u16string_view text) override {
    std::lock_guard lock(mu);
    this->caption = caption;
    this->text = text;
    retryThread = std::this_thread::get_id();
    return answer;
  }

  bool WaitOpen() {
    std::unique_lock lock(mu);
    // The 10 s limit makes a box that never opens fail the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  void Answer(int a) {
    std::lock_guard lock(mu);
    answer = a;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // -1 means "not answered yet"; a test resets it before asking again.
  int answer = -1;
  int cancels = 0;
  std::u16string caption, text, format;
  int seconds = 0;
  std::shared_ptr<std::atomic<bool>> withdrawn;
  std::thread::id retryThread;
};

// The model and the native side are declared before the bridge that refers to them, so they are
// built first and destroyed after the bridge has stopped its worker.
struct Bridge {
  UiModel model;
  FakeNative native;
  UiBridge bridge{model, native};
};

TEST(UiBridge, WithoutAWindowEveryCallDoesNothing) {
  Bridge b;
  b.native.startResult = -2;
  const Error err = b.bridge.StartUI(false);
  EXPECT_EQ(err.text(), "venster niet te maken (-2)");
  EXPECT_FALSE(b.bridge.On());
  EXPECT_EQ(b.bridge.EndRequests(), nullptr);
  EXPECT_EQ(b.bridge.CloseRequests(), nullptr);
  EXPECT_EQ(b.bridge.EnableElevate(), nullptr);
  EXPECT_EQ(b.bridge.ChatInput(), nullptr);
  EXPECT_FALSE(b.bridge.ChatReady());
  b.bridge.CheckCode("123456");
  b.bridge.SessionStarted("Ans", "Helpdesk");
  // The model is still in waiting mode with an empty headline, showing that CheckCode and
  // SessionStarted changed nothing.
  EXPECT_EQ(b.model.mode(), kModeWaiting);
  EXPECT_EQ(b.model.headline(), u"");
}

TEST(UiBridge, ShowsTheCheckCodeTheSessionAndItsEnd) {
  Bridge b;
  ASSERT_FALSE(b.bridge.StartUI(false));
  // A second start returns no error and keeps the same signals.
  EXPECT_FALSE(b.bridge.StartUI(false));  // a second start changes nothing
  ASSERT_NE(b.bridge.EndRequests(), nullptr);
  EXPECT_TRUE(b.bridge.ChatReady());

  b.bridge.CheckCode("123456");
  EXPECT_EQ(b.model.headline(), u"123 456");
  EXPECT_EQ(b.model.body(),
            u"KESTAMIR weet dat u hulp nodig hebt. Noem deze controlecode als KESTAMIR erom vraagt, en laat dit "
            u"venster open.");
  // Codes of five and seven bytes are ignored, so the headline keeps "123 456".
  for (std::string_view code : {"12345", "1234567"}) {
    b.bridge.CheckCode(code);
    EXPECT_EQ(b.model.headline(), u"123 456") << code;
  }

  b.bridge.SessionStarted("Ans", "Helpdesk");
  EXPECT_EQ(b.model.mode(), kModeSession);
  b.bridge.Status("niet te zien");
  // An empty reason still yields the parentheses in the ended text.
  b.bridge.SessionEnded("");
  EXPECT_EQ(b.model.mode(), kModeEnded);
  EXPECT_EQ(b.model.body(), u"De sessie is beëindigd (). KESTAMIR kan niet meer meekijken.");
  // Finished with empty text leaves the ended body as it was.
  b.bridge.Finished("");
  EXPECT_EQ(b.model.body(), u"De sessie is beëindigd (). KESTAMIR kan niet meer meekijken.");
}

TEST(UiBridge, ClicksBecomeOneTokenPerSignal) {
  Bridge b;
  ASSERT_FALSE(b.bridge.StartUI(false));
  agent::Request* close = b.bridge.CloseRequests();
  agent::Request* end = b.bridge.EndRequests();
  agent::Request* elevate = b.bridge.EnableElevate();
  ASSERT_NE(elevate, nullptr);
  b.model.Request(kEventClose);
  // Two close clicks: after one pop, the close signal is empty, because it holds at most one
  // token.
  b.model.Request(kEventClose);
  b.model.Request(kEventEnd);
  b.model.Request(kEventElevate);
  std::stop_source never;
  // PopFor waits up to 10 s because the event worker delivers the tokens on its own thread.
  EXPECT_TRUE(close->PopFor(never.get_token(), seconds(10)));
  EXPECT_TRUE(end->PopFor(never.get_token(), seconds(10)));
  EXPECT_TRUE(elevate->PopFor(never.get_token(), seconds(10)));
  EXPECT_EQ(close->size(), 0u);
}

TEST(UiBridge, ChatLinesReachTheAgentAndMessagesTheWindow) {
  Bridge b;
  std::vector<std::u16string> shown;
  std::mutex mu;
  // The second hook receives each chat block the model adds; the vector is guarded because the
  // hook's thread is not fixed here.
  b.model.SetHooks({nullptr,
                    [&](std::u16string t) {
                      std::lock_guard lock(mu);
                      shown.push_back(std::move(t));
                    },
                    nullptr, nullptr});
  ASSERT_FALSE(b.bridge.StartUI(false));
  b.bridge.ChatStart("Ans van Helpdesk");
  EXPECT_EQ(b.model.ChatTitle(), u"Chat met Ans van Helpdesk");
  b.bridge.ChatShow("twee\nregels\r\nen meer");
  ASSERT_EQ(shown.size(), 1u);
  // The bare LF became CR LF, the existing CR LF was kept, and the label with a colon leads the
  // block.
  EXPECT_EQ(shown[0], u"Ans van Helpdesk:\r\ntwee\r\nregels\r\nen meer");

  // Eight unread lines fill the queue; the ninth is dropped.
  BoundedQueue<std::string>* in = b.bridge.ChatInput();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.model.ChatSend(u"regel"));
  // Polls up to 200 × 5 ms for the worker to move the eight lines into the queue.
  for (int i = 0; i < 200 && in->size() < 8; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(in->size(), 8u);
  ASSERT_TRUE(b.model.ChatSend(u"negende"));
  // Waits up to 10 s until the model has handed the ninth line over; the full queue then drops it,
  // leaving the size at 8.
  for (int i = 0; i < 2000 && b.model.ChatQueued() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(b.model.ChatQueued(), 0u);
  EXPECT_EQ(in->size(), 8u);
  // Freeing one place lets the next line in; eight pops then return seven old lines and finally
  // the new one, with é converted to its two UTF-8 bytes.
  in->TryPop();
  ASSERT_TRUE(b.model.ChatSend(u"laatste \u00e9"));
  std::stop_source never;
  std::optional<std::string> last;
  for (int i = 0; i < 8; ++i) last = in->PopFor(never.get_token(), seconds(10));
  EXPECT_EQ(last, "laatste \xc3\xa9");
}

TEST(UiBridge, ConsentInTheWindow) {
  struct Case {
    int id;
    agent::ConsentResult want;
  };
  for (const Case& c : {Case{kIdFirst, agent::kConsentAllowed}, Case{kIdSecond, agent::kConsentRefused},
                        Case{kIdEnter, agent::kConsentRefused}}) {
    Bridge b;
    ASSERT_FALSE(b.bridge.StartUI(false));
    auto asked = std::async(std::launch::async, [&] {
      // 90500 ms is cut to a 90-second countdown.
      return b.bridge.Consent(std::stop_token(), "Ans", "Helpdesk", std::chrono::milliseconds(90500));
    });
    ASSERT_TRUE(WaitForMode(b.model, kModeConsent));
    EXPECT_EQ(b.model.countdown(), 90);
    EXPECT_EQ(b.model.body(), Wstr(WindowConsentText("Ans", "Helpdesk")));
    // kIdFirst allows; kIdSecond and kIdEnter both refuse.
    b.model.OnCommand(c.id);
    EXPECT_EQ(asked.get(), c.want);
  }

  // Timed out, and withdrawn by the stop signal while asked and before.
  Bridge b;
  ASSERT_FALSE(b.bridge.StartUI(false));
  auto timed = std::async(std::launch::async,
                          [&] { return b.bridge.Consent(std::stop_token(), "Ans", "Helpdesk", seconds(0)); });
  ASSERT_TRUE(WaitForMode(b.model, kModeConsent));
  // With a zero timeout, one timer tick ends the question as timed out.
  b.model.OnTimer();
  EXPECT_EQ(timed.get(), agent::kConsentTimedOut);

  std::stop_source stop;
  auto withdrawn =
      std::async(std::launch::async, [&] { return b.bridge.Consent(stop.get_token(), "Ans", "Helpdesk", seconds(180)); });
  ASSERT_TRUE(WaitForMode(b.model, kModeConsent));
  // A stop while the question is up refuses it and returns the model to waiting mode.
  stop.request_stop();
  EXPECT_EQ(withdrawn.get(), agent::kConsentRefused);
  EXPECT_EQ(b.model.mode(), kModeWaiting);
  // With the stop already requested, Consent returns refused without blocking, and the mode stays
  // at waiting.
  EXPECT_EQ(b.bridge.Consent(stop.get_token(), "Ans", "Helpdesk", seconds(180)), agent::kConsentRefused);
  EXPECT_EQ(b.model.mode(), kModeWaiting);
}

TEST(UiBridge, RetryInTheWindowIsWithdrawnByTheEnd) {
  Bridge b;
  ASSERT_FALSE(b.bridge.StartUI(false));
  auto again = std::async(std::launch::async, [&] { return b.bridge.Retry("Nog eens?"); });
  ASSERT_TRUE(WaitForMode(b.model, kModeRetry));
  b.model.OnCommand(kIdFirst);
  EXPECT_TRUE(again.get());
  auto withdrawn = std::async(std::launch::async, [&] { return b.bridge.Retry("Nog eens?"); });
  ASSERT_TRUE(WaitForMode(b.model, kModeRetry));
  // Finished ends the pending retry question, which answers false, and the model switches to ended
  // mode.
  b.bridge.Finished("");
  EXPECT_FALSE(withdrawn.get());
  EXPECT_EQ(b.model.mode(), kModeEnded);
}

TEST(UiBridge, WithoutAWindowTheQuestionsAreBoxesOnThreadsOfTheirOwn) {
  // StartUI is never called, so every question goes to FakeNative's boxes.
  Bridge b;
  auto asked =
      std::async(std::launch::async, [&] { return b.bridge.Consent(std::stop_token(), "Ans", "Helpdesk", seconds(30)); });
  ASSERT_TRUE(b.native.WaitOpen());
  EXPECT_EQ(b.native.caption, u"Orvanta: toestemming gevraagd");
  EXPECT_EQ(b.native.text, Wstr(BoxConsentText("Ans", "Helpdesk")));
  EXPECT_EQ(b.native.format, u"Zonder antwoord wordt dit over %2d seconden geweigerd.");
  EXPECT_EQ(b.native.seconds, 30);
  // The box's answer 2 maps to a timeout.
  b.native.Answer(2);
  EXPECT_EQ(asked.get(), agent::kConsentTimedOut);

  // A withdrawal closes the box as refused.
  b.native.answer = -1;
  std::stop_source stop;
  auto withdrawn =
      std::async(std::launch::async, [&] { return b.bridge.Consent(stop.get_token(), "Ans", "Helpdesk", seconds(30)); });
  ASSERT_TRUE(b.native.WaitOpen());
  // The stop sets withdrawn and calls BoxConsentCancel exactly once; the box returns refused.
  stop.request_stop();
  EXPECT_EQ(withdrawn.get(), agent::kConsentRefused);
  EXPECT_EQ(b.native.cancels, 1);

  // The answer is set without the lock because no box thread is running at this point.
  b.native.answer = 1;
  EXPECT_TRUE(b.bridge.Retry("Nog eens?"));
  EXPECT_EQ(b.native.caption, u"Orvanta");
  // BoxRetry ran on a thread other than the test's.
  EXPECT_NE(b.native.retryThread, std::this_thread::get_id());
  b.native.answer = 0;
  EXPECT_FALSE(b.bridge.Retry("Nog eens?"));
}

}  // namespace
}  // namespace orvanta::winplat
