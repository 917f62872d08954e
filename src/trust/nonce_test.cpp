/*
 * Exercises NonceStore with a FakeClock. It covers single use, the 60-second edge, indifference to
 * wall-clock steps, the limit of 16 open nonces, foreign input and concurrent consumers.
 */
#include "trust/nonce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvanta::trust {
namespace {

using std::chrono::seconds;

TEST(NonceStoreTest, SingleUseWithinSixtySeconds) {
  FakeClock clock;
  NonceStore store(clock);
  auto a = store.Issue();
  auto b = store.Issue();
  auto c = store.Issue();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);

  EXPECT_TRUE(store.Consume(*a));
  EXPECT_FALSE(store.Consume(*a)) << "a nonce is used once";

  // Trace: b is consumed at age 60 and is valid; c is consumed at age 61 and is refused but
  // removed. After the clock moves back to age 0, c is already gone.
  clock.Advance(seconds(60));
  EXPECT_TRUE(store.Consume(*b)) << "exactly 60 seconds is still valid";
  clock.Advance(seconds(1));
  EXPECT_FALSE(store.Consume(*c)) << "61 seconds is too old";
  clock.Advance(-seconds(61));
  EXPECT_FALSE(store.Consume(*c)) << "a late nonce is removed even though it did not count";
}

TEST(NonceStoreTest, WallClockStepDoesNotMatter) {
  FakeClock clock;
  NonceStore store(clock);
  auto a = store.Issue();
  auto b = store.Issue();
  // Only the wall clock moves; ages come from the monotonic time.
  clock.SetWall(clock.Now() + std::chrono::hours(2));
  EXPECT_TRUE(store.Consume(*a));
  clock.SetWall(clock.Now() - std::chrono::hours(4));
  EXPECT_TRUE(store.Consume(*b));
}

TEST(NonceStoreTest, AtMostSixteenOpen) {
  FakeClock clock;
  NonceStore store(clock);
  std::vector<std::vector<uint8_t>> issued;
  // The seventeenth Issue evicts issued[0] and leaves the other sixteen.
  for (int i = 0; i < 17; ++i) issued.push_back(*store.Issue());
  EXPECT_FALSE(store.Consume(issued[0])) << "the oldest one makes room";
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(store.Consume(issued[i])) << i;
}

TEST(NonceStoreTest, ForeignOrMalformedNoncesLeaveTheStoreAlone) {
  FakeClock clock;
  NonceStore store(clock), other(clock);
  auto mine = *store.Issue();
  auto theirs = *other.Issue();
  std::vector<uint8_t> short_one(mine.begin(), mine.end() - 1);
  EXPECT_FALSE(store.Consume(theirs));
  EXPECT_FALSE(store.Consume(short_one));
  EXPECT_FALSE(store.Consume(std::vector<uint8_t>(32, 0)));
  EXPECT_FALSE(store.Consume({}));
  EXPECT_TRUE(store.Consume(mine));
}

TEST(NonceStoreTest, ConcurrentConsumersWinOnce) {
  FakeClock clock;
  NonceStore store(clock);
  auto nonce = *store.Issue();
  std::atomic<int> wins{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Issue runs alongside Consume so both contend for the same lock.
      if (store.Consume(nonce)) ++wins;
      (void)store.Issue();
    });
  }
  // Clearing the vector joins every jthread before wins is read.
  threads.clear();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace orvanta::trust
