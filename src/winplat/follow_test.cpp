#include "winplat/follow.h"
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orvanta::winplat {
namespace {

// The desktops the threads see: a name that tests change, and a failure switch.
struct Desktops {
  std::mutex mu;
  std::string current = "Default";
  bool fail = false;
  int follows = 0;  // attachments tried
  bool Failing(bool f) {
    std::lock_guard lock(mu);
    return fail = f;
  }
  int Follows() {
    std::lock_guard lock(mu);
    return follows;
  }
  void Set(std::string name) {
    std::lock_guard lock(mu);
    current = std::move(name);
  }
};

class FakeFollower final : public DeskFollower {
 public:
  explicit FakeFollower(Desktops& d) : d_(d) {}
  Result<bool> Follow() override {
    std::lock_guard lock(d_.mu);
    ++d_.follows;
    if (d_.fail) return Fail("OpenInputDesktop: toegang geweigerd");
    if (d_.current == attached_) return false;
    attached_ = d_.current;
    return true;
  }

 private:
  Desktops& d_;
  std::string attached_;
};

// Pictures numbered by opening: each capture knows on which desktop it was opened.
struct Opened {
  std::atomic<int> count{0};
  std::atomic<int> closed{0};
  std::atomic<bool> fail{false};
};
class FakeCapturer final : public agent::Capturer {
 public:
  FakeCapturer(Opened& o, int n) : o_(o), n_(n) {}
  Result<agent::CaptureResult> Next(Duration) override {
    agent::CaptureResult r;
    r.frame.W = n_;
    r.changed = first_;
    first_ = false;
    return r;
  }
  void Close() override { o_.closed++; }

 private:
  Opened& o_;
  int n_;
  bool first_ = true;
};

TEST(FollowCapturer, ReopensOnANewDesktopAndReportsTheChange) {
  Desktops d;
  Opened o;
  auto c = FollowCapturer::Start([&] { return std::make_unique<FakeFollower>(d); },
                                 [&]() -> Result<std::unique_ptr<agent::Capturer>> {
                                   if (o.fail) return Fail("opname van scherm 0 niet te openen (code -1)");
                                   return std::make_unique<FakeCapturer>(o, ++o.count);
                                 });
  ASSERT_TRUE(c);
  auto a = (*c)->Next(std::chrono::milliseconds(10));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->changed);  // the capture's first picture
  auto b = (*c)->Next(std::chrono::milliseconds(10));
  EXPECT_FALSE(b->changed);
  EXPECT_EQ(b->frame.W, 1);

  d.Set("Winlogon");  // the secure desktop
  auto s = (*c)->Next(std::chrono::milliseconds(10));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->changed);
  EXPECT_EQ(s->frame.W, 2);
  EXPECT_EQ(o.closed, 1);

  // A desktop that cannot be attached is an error; the capture stays open.
  d.fail = true;
  auto e = (*c)->Next(std::chrono::milliseconds(10));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "OpenInputDesktop: toegang geweigerd");
  d.fail = false;
  EXPECT_EQ((*c)->Next(std::chrono::milliseconds(10))->frame.W, 2);

  // Back to the default desktop, but the capture cannot be opened there yet: the next
  // request tries again.
  d.Set("Default");
  o.fail = true;
  EXPECT_FALSE((*c)->Next(std::chrono::milliseconds(10)));
  o.fail = false;
  auto again = (*c)->Next(std::chrono::milliseconds(10));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frame.W, 3);

  (*c)->Close();
  (*c)->Close();
  auto closed = (*c)->Next(std::chrono::milliseconds(10));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "opname gesloten");
}

TEST(FollowCapturer, AFailedStartIsReturned) {
  Desktops d;
  d.fail = true;
  auto c = FollowCapturer::Start([&] { return std::make_unique<FakeFollower>(d); },
                                 []() -> Result<std::unique_ptr<agent::Capturer>> { return nullptr; });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "OpenInputDesktop: toegang geweigerd");
}

// An injector that blocks on its first operation until released.
class StuckInjector final : public agent::Injector {
 public:
  Gate release;
  Gate entered;
  std::mutex mu;
  std::vector<int> moves;
  void SetMonitor(int64_t) override {}
  void MouseMove(int x, int) override {
    if (x == 0) {
      entered.Open();
      release.Wait();
    }
    std::lock_guard lock(mu);
    moves.push_back(x);
  }
  void MouseButton(char, bool) override {}
  void Wheel(int, int) override {}
  void Key(uint16_t, bool, bool) override {}
  void Unicode(std::span<const uint16_t>) override {}
};

TEST(FollowInjector, QueuesWhileTheThreadIsStuckAndDropsBeyond512) {
  Desktops d;
  StuckInjector inner;
  FollowInjector inj([&] { return std::make_unique<FakeFollower>(d); }, inner);
  inj.MouseMove(0, 0);
  inner.entered.Wait();
  for (int i = 1; i <= 600; ++i) inj.MouseMove(i, 0);
  EXPECT_EQ(inj.Queue().Size(), 512u);
  inner.release.Open();
  auto done = [&] {
    std::lock_guard lock(inner.mu);
    return inner.moves.size() == 513;
  };
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(inner.mu);
  ASSERT_EQ(inner.moves.size(), 513u);
  EXPECT_EQ(inner.moves[1], 1);
  EXPECT_EQ(inner.moves.back(), 512);
}

// What the inner injector was asked to do, in order.
class Recording final : public agent::Injector {
 public:
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }
  void SetMonitor(int64_t i) override { add("mon " + std::to_string(i)); }
  void MouseMove(int x, int y) override { add("move " + std::to_string(x) + "," + std::to_string(y)); }
  void MouseButton(char b, bool down) override { add(std::string("button ") + b + (down ? " down" : " up")); }
  void Wheel(int, int) override { add("wheel"); }
  void Key(uint16_t code, bool, bool down) override { add("key " + std::to_string(code) + (down ? " down" : " up")); }
  void Unicode(std::span<const uint16_t>) override { add("text"); }

 private:
  void add(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  std::mutex mu_;
  std::vector<std::string> ops_;
};

TEST(FollowInjector, ReleasesAndMonitorSwitchesWaitForTheNextAttachment) {
  Desktops d;
  Recording inner;
  FollowInjector inj([&] { return std::make_unique<FakeFollower>(d); }, inner);
  d.Failing(true);  // the secure desktop, closed to this thread
  inj.Key(30, false, true);
  inj.SetMonitor(1);
  inj.MouseMove(5, 5);
  inj.Key(30, false, false);
  inj.MouseButton('l', false);
  inj.Key(30, false, false);
  inj.SetMonitor(2);
  for (int i = 0; i < 6000 && d.Follows() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(d.Follows(), 7);
  EXPECT_TRUE(inner.Ops().empty());
  // The next operation whose desktop can be attached brings them, before itself: each
  // release once, the last monitor switch; presses and moves stay dropped.
  d.Failing(false);
  inj.MouseMove(7, 7);
  const std::vector<std::string> want = {"key 30 up", "button l up", "mon 2", "move 7,7"};
  for (int i = 0; i < 6000 && inner.Ops().size() < want.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(inner.Ops(), want);
}

}  // namespace
}  // namespace orvanta::winplat
