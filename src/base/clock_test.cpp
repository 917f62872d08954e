/*
 * Tests fake-clock sleeps against Advance and stop tokens, that stepping wall time leaves
 * monotonic time alone, that a timer fires once or not at all, that the real clock's sleep honours
 * a stop, and that cancel scopes pass cancellation down but not up.
 */
#include "base/clock.h"

#include <atomic>
#include <gtest/gtest.h>

#include "base/cancel.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepEndsWhenAdvancedPastDeadlineOrStopped) {
  FakeClock clock;
  std::atomic<int> done{0};
  std::jthread sleeper([&](std::stop_token st) { done = clock.SleepFor(45s, st) ? 1 : 2; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(clock.WaitForDeadline(clock.Monotonic() + 45s));
  // With a zero limit the helper checks only once, and no thread sleeps until 44s ahead.
  EXPECT_FALSE(clock.WaitForDeadline(clock.Monotonic() + 44s, 0ms));
  clock.Advance(44s);
  // A short real pause gives the sleeper a chance to wake too early before done is checked to be
  // still 0.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 0);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(done, 1);

  std::jthread stopped([&](std::stop_token st) { done = clock.SleepFor(1h, st) ? 1 : 2; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stopped.request_stop();
  stopped.join();
  EXPECT_EQ(done, 2);
}

TEST(FakeClock, WallStepDoesNotMoveMonotonic) {
  FakeClock clock;
  const MonoTime m = clock.Monotonic();
  clock.SetWall(clock.Now() - 24h);
  EXPECT_EQ(clock.Monotonic(), m);
  clock.Advance(2s);
  EXPECT_EQ(clock.Monotonic() - m, 2s);
}

TEST(Timer, FiresOnceOrNotAtAllWhenStopped) {
  FakeClock clock;
  std::atomic<int> fired{0};
  {
    Timer t(clock, 10s, [&] { ++fired; });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(10s);
    // Polls in real time, for up to about half a second, until the timer thread has run fn.
    for (int i = 0; i < 500 && fired == 0; ++i) std::this_thread::sleep_for(1ms);
    // fn has run, so the state is 1 and Stop reports false.
    EXPECT_FALSE(t.Stop());
  }
  EXPECT_EQ(fired, 1);
  {
    Timer t(clock, 10s, [&] { ++fired; });
    // Stop wins the state and requests a stop before any Advance, so the thread returns without
    // running fn.
    EXPECT_TRUE(t.Stop());
    clock.Advance(20s);
  }
  EXPECT_EQ(fired, 1);
}

TEST(RealClock, SleepIsCutShortByStop) {
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(SystemClock().SleepFor(1h, src.get_token()));
  // A default-constructed token can never fire, so the short sleep runs to its end.
  EXPECT_TRUE(SystemClock().SleepFor(1ms, std::stop_token()));
}

TEST(CancelScope, ChildFollowsParentNotTheOtherWay) {
  CancelScope process;
  CancelScope run(process.token());
  CancelScope session(run.token());
  EXPECT_TRUE(session.Cancel());
  // Only the first request_stop reports that it made the stop, so the second Cancel is false.
  EXPECT_FALSE(session.Cancel());
  EXPECT_FALSE(run.cancelled());
  CancelScope session2(run.token());
  EXPECT_TRUE(process.Cancel());
  EXPECT_TRUE(run.cancelled());
  EXPECT_TRUE(session2.cancelled());
  CancelScope late(process.token());  // made after the parent was cancelled
  EXPECT_TRUE(late.cancelled());
}

}  // namespace
}  // namespace orvanta
