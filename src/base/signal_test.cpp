/*
 * Checks the drop-when-full rule, first-in-first-out order, and that Pop wakes for a push or for a
 * stop.
 */
#include "base/signal.h"

#include <gtest/gtest.h>
#include <thread>

namespace orvanta {
namespace {

TEST(OneSlot, FullSlotDropsTheNewItem) {
  OneSlot<int> slot;
  EXPECT_TRUE(slot.TryPush(1));
  EXPECT_FALSE(slot.TryPush(2));
  EXPECT_EQ(slot.TryPop(), 1);
  EXPECT_EQ(slot.TryPop(), std::nullopt);
}

TEST(BoundedQueue, KeepsOrderDropsOverflowAndWakesWaiter) {
  BoundedQueue<std::string> q(8);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q.TryPush(std::to_string(i)), i < 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q.TryPop(), std::to_string(i));

  // Pop returns the item whether the push lands before or during the wait; likewise the stop ends
  // Pop with nothing either way.
  std::jthread producer([&] { q.TryPush("laat"); });
  EXPECT_EQ(q.Pop(std::stop_token()), "laat");

  std::stop_source src;
  std::jthread stopper([&] { src.request_stop(); });
  EXPECT_EQ(q.Pop(src.get_token()), std::nullopt);
}

}  // namespace
}  // namespace orvanta
