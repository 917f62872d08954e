/*
 * Tests the click worker with a Record that stands in for the status, cancel and output sinks, and
 * a scripted request function. Each simulated click must produce exactly the expected events in
 * order. The Record's shared_ptr count shows when the detached worker has let go of its captures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "elevate/button.h"

namespace orvanta::elevate {
namespace {

using namespace std::chrono_literals;

// What the worker shows and writes, in order.
struct Record : agent::Writer {
  // Guards events, because the worker thread adds and the test thread waits and takes.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(std::string e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
  void Write(std::string_view text) override { add("out " + std::string(text)); }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    // Bounded at 60 s so a missing event fails the test instead of hanging it.
    return cv.wait_for(lock, 60s, [&] { return events.size() >= n; });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

bool waitReleased(const std::shared_ptr<Record>& r) {
  // The worker's lambda holds copies of r; the count falls to 1 only once that thread has ended.
  // It polls for up to 6000 × 10 ms, that is 60 s.
  for (int i = 0; i < 6000 && r.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  return r.use_count() == 1;
}

TEST(Button, EachOutcomeIsReportedAndSuccessEndsTheProgram) {
  auto rec = std::make_shared<Record>();
  agent::Request clicks;
  std::stop_source stop;
  std::deque<Error> results = {ErrUACCancelled(), Error("beheerdersrechten niet gelukt (code 1)"),
                               Error("het verhoogde proces reageert niet"),
                               Error::Wrap("niet gevraagd", Error("eigen exe niet vast te houden"), kNotHeld), Error()};
  std::vector<Duration> limits;
  StartButton(
      stop.get_token(), &clicks, [rec](std::string_view s) { rec->add("status " + std::string(s)); }, rec,
      [rec] { rec->add("cancel"); },
      [&](Duration limit) {
        limits.push_back(limit);
        // Scripted outcomes in click order: declined, two plain failures, a not-held wrap, and
        // finally success.
        Error e = results.front();
        results.pop_front();
        return e;
      });
  const std::string asking = "status " + std::string(kStatusAsking);
  struct Step {
    std::vector<std::string> want;
  } steps[] = {
      {{asking, "status " + std::string(kStatusDeclined)}},
      {{asking, "out Beheerdersrechten: beheerdersrechten niet gelukt (code 1)\n", "status " + std::string(kStatusFailed)}},
      {{asking, "out Beheerdersrechten: het verhoogde proces reageert niet\n", "status " + std::string(kStatusFailed)}},
      {{asking, "out Beheerdersrechten: niet gevraagd: eigen exe niet vast te houden\n",
        "status " + std::string(kStatusNotHeld)}},
      {{asking, "status " + std::string(kStatusGranted), "out " + std::string(kLineGranted), "cancel"}},
  };
  for (const Step& s : steps) {
    // One click per step; the events are taken only after all expected ones have arrived, so a
    // step cannot leak into the next.
    ASSERT_TRUE(clicks.TryPush(true));
    ASSERT_TRUE(rec->waitFor(s.want.size()));
    EXPECT_EQ(rec->take(), s.want);
  }
  EXPECT_TRUE(waitReleased(rec));  // the worker ended after its success
  // Every one of the five attempts must get the 180-second limit.
  EXPECT_EQ(limits, std::vector<Duration>(5, std::chrono::seconds(180)));
  EXPECT_TRUE(clicks.TryPush(true));  // nobody takes further clicks
  EXPECT_TRUE(rec->take().empty());
}

TEST(Button, StopEndsTheWaitingWorkerAndNoClicksNoWorker) {
  auto rec = std::make_shared<Record>();
  agent::Request clicks;
  std::stop_source stop;
  int requests = 0;
  StartButton(stop.get_token(), &clicks, [](std::string_view) {}, rec, [] {}, [&](Duration) {
    ++requests;
    return Error();
  });
  // Stopping before any click must end the worker while it waits, with no request made.
  stop.request_stop();
  EXPECT_TRUE(waitReleased(rec));
  EXPECT_EQ(requests, 0);

  StartButton(std::stop_token(), nullptr, [](std::string_view) {}, rec, [] {}, [](Duration) { return Error(); });
  // With null clicks StartButton returns before any thread takes a copy of rec.
  EXPECT_EQ(rec.use_count(), 1);
}

}  // namespace
}  // namespace orvanta::elevate
