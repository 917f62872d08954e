#include "agent/workers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/signal.h"

namespace orvanta::agent {
namespace {

using namespace std::chrono_literals;

// Waits, generously, until cond holds.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

TEST(WorkerGroup, FinishedWorkersAreJoinedAsOthersStart) {
  std::stop_source stop;
  WorkerGroup group(stop.get_token());
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(group.Start([&](std::stop_token) { ++ran; }));
    ASSERT_TRUE(Eventually([&] { return ran.load() == i + 1; }));
  }
  // Each worker had done its work before the next started: only the last few can be
  // left unjoined, not one per start.
  EXPECT_LE(group.Size(), 10u);
  group.JoinAll();
  EXPECT_EQ(group.Size(), 0u);
}

TEST(WorkerGroup, BoundRefusesUntilAWorkerFinishes) {
  std::stop_source stop;
  WorkerGroup group(stop.get_token());
  WorkerGroup::Kind kind(2);
  Gate release;
  auto held = [&](std::stop_token) { release.Wait(); };
  EXPECT_TRUE(group.Start(held, &kind));
  EXPECT_TRUE(group.Start(held, &kind));
  EXPECT_FALSE(group.Start(held, &kind));
  EXPECT_TRUE(group.Start([](std::stop_token) {}));  // another kind is not held up
  EXPECT_EQ(kind.running(), 2);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return kind.running() == 0; }));
  EXPECT_TRUE(group.Start([](std::stop_token) {}, &kind));
}

// The owner of a group may go with its last reference held by one of the group's
// workers: that worker is not joined by itself.
TEST(WorkerGroup, GoesWithTheLastReferenceOnItsOwnWorker) {
  std::stop_source stop;
  struct Owner {
    explicit Owner(std::stop_token s) : group(std::move(s)) {}
    WorkerGroup::Kind kind{2};
    WorkerGroup group;
  };
  auto owner = std::make_shared<Owner>(stop.get_token());
  Gate go;
  std::atomic<bool> gone{false};
  ASSERT_TRUE(owner->group.Start(
      [&, o = owner](std::stop_token) mutable {
        go.Wait();
        o.reset();  // the group and its kind go here, on this worker
        gone = true;
      },
      &owner->kind));
  owner.reset();
  go.Open();
  EXPECT_TRUE(Eventually([&] { return gone.load(); }));
}

TEST(WorkerGroup, StopEndsWorkersAndRefusesNewOnes) {
  std::stop_source stop;
  WorkerGroup group(stop.get_token());
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(group.Start([&](std::stop_token s) {
    while (!s.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  }));
  stop.request_stop();
  EXPECT_FALSE(group.Start([](std::stop_token) {}));
  group.JoinAll();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace orvanta::agent
