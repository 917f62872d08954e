#include "winplat/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "winplat/convert.h"
#include "winplat/input_queue.h"

namespace orvanta::winplat {
namespace {

// A monitor's capture whose picture is one grey level (Y) with fixed chroma, changing
// when told to.
class FakeCapture final : public Capture {
 public:
  FakeCapture(int method, int w, int h, uint8_t level) : level_(level) {
    method_ = method;
    EXPECT_TRUE(Allocate(w, h));
  }
  int Next(int ms) override {
    lastMs = ms;
    if (fail) return fail;
    if (hasFrame_ && !changes) return 0;
    changes = false;
    std::memset(MutablePicture(), level_, size_t(W()) * H());
    std::memset(MutablePicture() + size_t(W()) * H(), level_ / 2, size_t(W()) * H() / 2);
    hasFrame_ = true;
    return 1;
  }
  void Set(uint8_t level) {
    level_ = level;
    changes = true;
  }
  int lastMs = -1;
  int fail = 0;
  bool changes = false;

 private:
  uint8_t level_;
};

// Opens fakes: duplication for the monitors in dxgi, GDI for the rest.
class FakeOpener final : public Opener {
 public:
  std::vector<bool> dxgi;
  std::vector<FakeCapture*> made;
  int gdiCode = 0;
  std::unique_ptr<Capture> OpenDuplication(const MonitorEntry& m) override {
    if (!dxgi.at(size_t(m.handle))) return nullptr;
    return make(kDxgi, m);
  }
  std::unique_ptr<Capture> OpenGdi(const MonitorEntry& m, int* code) override {
    if (gdiCode) {
      *code = gdiCode;
      return nullptr;
    }
    return make(kGdi, m);
  }

 private:
  std::unique_ptr<Capture> make(int method, const MonitorEntry& m) {
    auto c = std::make_unique<FakeCapture>(method, Even(m.W()), Even(m.H()), uint8_t(50 + 50 * m.handle));
    made.push_back(c.get());
    return c;
  }
};

MonitorEntry monitor(intptr_t handle, int left, int top, int w, int h) { return {handle, left, top, left + w, top + h}; }

TEST(OpenCapture, DuplicationFirstThenGdi) {
  FakeOpener o;
  o.dxgi = {true, false};
  const std::vector<MonitorEntry> two = {monitor(0, 0, 0, 64, 32), monitor(1, 64, 0, 33, 32)};
  int code = -9;
  auto a = OpenCapture(o, 0, two, {0, 0, 97, 32}, &code);
  ASSERT_TRUE(a);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(a->Method(), kDxgi);
  auto b = OpenCapture(o, 1, two, {0, 0, 97, 32}, &code);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Method(), kGdi);
  EXPECT_EQ(b->W(), 32);  // odd width 33 captured 32 wide
  EXPECT_FALSE(OpenCapture(o, 2, two, {}, &code));
  EXPECT_EQ(code, -100);
  EXPECT_FALSE(OpenCapture(o, -1, two, {}, &code));
  EXPECT_EQ(code, -100);
  o.gdiCode = -2;
  EXPECT_FALSE(OpenCapture(o, 1, two, {}, &code));
  EXPECT_EQ(code, -2);
  // One GDI part makes the composite GDI; its failure is passed on.
  o.gdiCode = 0;
  auto all = OpenCapture(o, 16, two, {0, 0, 97, 32}, &code);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Method(), kGdi);
  o.dxgi = {true, true};
  EXPECT_EQ(OpenCapture(o, 16, two, {0, 0, 97, 32}, &code)->Method(), kDxgi);
  o.dxgi = {true, false};
  o.gdiCode = -3;
  EXPECT_FALSE(OpenCapture(o, 16, two, {0, 0, 97, 32}, &code));
  EXPECT_EQ(code, -3);
  o.gdiCode = 0;
  EXPECT_FALSE(OpenCapture(o, 16, {two[0]}, {0, 0, 64, 32}, &code));
  EXPECT_EQ(code, -110);
}

TEST(OpenCapture, APartLargerThanItsPlaceIsRefused) {
  FakeOpener o;
  o.dxgi = {false, false};
  // The table says 64 wide, the capture turns out wider than the union allows.
  std::vector<MonitorEntry> two = {monitor(0, 0, 0, 64, 32), monitor(1, 32, 0, 64, 32)};
  int code = 0;
  EXPECT_FALSE(OpenCapture(o, 16, two, {0, 0, 64, 32}, &code));
  EXPECT_EQ(code, -112);
}

TEST(CompositeCapture, CopiesChangedPartsIntoPlaceAndLeavesTheRestBlack) {
  FakeOpener o;
  o.dxgi = {true, true};
  // Monitor 1 sits lower than monitor 0: the area under monitor 0 stays black.
  const std::vector<MonitorEntry> two = {monitor(0, 0, 0, 8, 4), monitor(1, 8, 2, 8, 6)};
  int code = 0;
  auto c = OpenCapture(o, 16, two, {0, 0, 16, 8}, &code);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->W(), 16);
  ASSERT_EQ(c->H(), 8);
  ScreenCapturer cap(std::move(c));
  auto r = cap.Next(std::chrono::microseconds(200));  // below a millisecond: 1 ms
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(o.made[0]->lastMs, 1);
  EXPECT_EQ(o.made[1]->lastMs, 0);
  const agent::Frame& f = r->frame;
  EXPECT_EQ(f.Y[0], 50);          // monitor 0
  EXPECT_EQ(f.Y[8], 16);          // right of it, above monitor 1: black
  EXPECT_EQ(f.Y[2 * 16 + 8], 100);  // monitor 1's first row
  EXPECT_EQ(f.Y[7 * 16 + 0], 16);   // under monitor 0: black
  EXPECT_EQ(f.U[0], 25);
  EXPECT_EQ(f.U[1 * 8 + 4], 50);    // monitor 1's chroma starts at row 1, column 4
  EXPECT_EQ(f.V[3 * 8 + 0], 128);
  // Nothing changed: the same frame, not changed.
  auto again = cap.Next(std::chrono::milliseconds(40));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->frame.Y, f.Y);
  EXPECT_EQ(o.made[0]->lastMs, 40);
  o.made[1]->Set(200);
  auto changed = cap.Next(std::chrono::milliseconds(40));
  EXPECT_TRUE(changed->changed);
  EXPECT_EQ(f.Y[2 * 16 + 8], 200);
  EXPECT_EQ(f.Y[0], 50);
  o.made[0]->fail = -2;
  auto lost = cap.Next(std::chrono::milliseconds(40));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "opname onderbroken (code -2)");
  cap.Close();
  cap.Close();
}

// A monitor's pixels copied from a picture that the test draws on, its rectangle as the
// test sets it.
class FakeBlit final : public BlitCapture {
 public:
  // The clock is never advanced unless a test does: rectangles are read by count alone.
  explicit FakeBlit(const MonitorEntry& m, Clock& clock = stillClock())
      : BlitCapture(clock), screen(size_t(m.W()) * m.H() * 4), rect{m.left, m.top, m.right, m.bottom} {
    a_.resize(screen.size());
    b_.resize(screen.size());
    EXPECT_TRUE(Start(m, a_.data(), b_.data()));
  }
  std::vector<uint8_t> screen;
  Box rect;
  bool fail = false;
  int looks = 0;  // rectangle reads

 private:
  static Clock& stillClock() {
    static FakeClock clock;
    return clock;
  }
  bool Blit(uint8_t* into) override {
    if (fail) return false;
    std::memcpy(into, screen.data(), screen.size());
    return true;
  }
  Box CurrentRect(intptr_t) override {
    ++looks;
    return rect;
  }
  std::vector<uint8_t> a_, b_;
};

std::vector<uint8_t> converted(const std::vector<uint8_t>& bgra, int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  BgraToI420(bgra.data(), w * 4, w, h, out.data());
  return out;
}

TEST(BlitCapture, ConvertsOnlyChangedRowsYetEveryPictureIsTheWholeScreen) {
  constexpr int w = 40, h = 12;
  FakeBlit cap(monitor(1, 0, 0, w, h));
  std::mt19937 rng(5);
  for (auto& b : cap.screen) b = uint8_t(rng());
  auto picture = [&] { return std::vector<uint8_t>(cap.Picture(), cap.Picture() + w * h * 3 / 2); };

  ASSERT_EQ(cap.Next(10), 1);
  EXPECT_EQ(picture(), converted(cap.screen, w, h));
  EXPECT_EQ(cap.Next(10), 0);  // nothing new

  // A change in rows 5 and 6 only, then one back to the first image: each compared with
  // the image just before it, not with an older one.
  const auto first = cap.screen;
  for (int x = 3; x < 9; ++x) cap.screen[size_t(5 * w + x) * 4 + 1] ^= 0x80, cap.screen[size_t(6 * w + x) * 4] ^= 0x40;
  ASSERT_EQ(cap.Next(10), 1);
  EXPECT_EQ(picture(), converted(cap.screen, w, h));
  cap.screen = first;
  ASSERT_EQ(cap.Next(10), 1);
  EXPECT_EQ(picture(), converted(first, w, h));
  EXPECT_EQ(cap.Next(10), 0);
  // An odd row alone still brings its whole block of two rows up to date.
  cap.screen[size_t(11 * w + 39) * 4 + 2] ^= 0xFF;
  ASSERT_EQ(cap.Next(10), 1);
  EXPECT_EQ(picture(), converted(cap.screen, w, h));

  cap.fail = true;
  EXPECT_EQ(cap.Next(10), -1);
}

TEST(BlitCapture, ReadsItsMonitorAgainAndReportsAChangeOfGeometry) {
  struct Case {
    Box now;
    int want;  // the result of the pass that reads the rectangle
  };
  const Case cases[] = {
      {{100, 0, 164, 32}, 1},                             // unchanged: a picture as usual
      {{100, 0, 228, 32}, BlitCapture::kGeometryChanged},  // resized
      {{0, 0, 64, 32}, BlitCapture::kGeometryChanged},     // moved
      {{}, BlitCapture::kGeometryChanged},                 // gone
  };
  for (const Case& c : cases) {
    FakeBlit cap(monitor(1, 100, 0, 64, 32));
    cap.rect = c.now;
    for (int i = 1; i < BlitCapture::kGeometryEvery; ++i) {
      cap.screen[0] = uint8_t(i);
      ASSERT_EQ(cap.Next(10), 1) << "pass " << i;  // the rectangle is not read yet
    }
    cap.screen[0] = 0xFF;
    EXPECT_EQ(cap.Next(10), c.want) << c.now.right;
  }
  // Through the agent's capturer: the error that makes the media loop open a new capture.
  auto fake = std::make_unique<FakeBlit>(monitor(1, 0, 0, 64, 32));
  fake->rect = {0, 0, 128, 32};
  ScreenCapturer cap(std::move(fake));
  for (int i = 1; i < BlitCapture::kGeometryEvery; ++i) ASSERT_TRUE(cap.Next(std::chrono::milliseconds(5)));
  auto r = cap.Next(std::chrono::milliseconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "opname onderbroken (code -3)");
}

TEST(BlitCapture, ReadsItsMonitorAgainAfterASecondAtALowFrameRate) {
  FakeClock clock;
  FakeBlit cap(monitor(1, 0, 0, 64, 32), clock);
  int pass = 0;
  auto next = [&] {
    cap.screen[0] = uint8_t(++pass);
    return cap.Next(10);
  };
  for (int i = 1; i < BlitCapture::kGeometryEvery; ++i) ASSERT_EQ(next(), 1);
  EXPECT_EQ(cap.looks, 0);
  ASSERT_EQ(next(), 1);  // the count's look
  EXPECT_EQ(cap.looks, 1);
  // One picture a second from here: each one looks, a second after the look before it.
  clock.Advance(BlitCapture::kGeometryPeriod - std::chrono::milliseconds(1));
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(cap.looks, 1);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(cap.looks, 2);
  cap.rect = {0, 0, 128, 32};
  clock.Advance(BlitCapture::kGeometryPeriod);
  EXPECT_EQ(next(), BlitCapture::kGeometryChanged);
  EXPECT_EQ(cap.looks, 3);
}

// Adapters and outputs as the enumeration sees them: a slot with a result other than 0
// is a failed call that gives no object; past the end of a list comes "not found". The
// objects behind a failure (ids 9x) fit too, but the search must never reach them.
TEST(FindOutput, StopsAtAnyFailureAndReleasesWhatItPassesBy) {
  constexpr long kNotFound = static_cast<long>(0x887A0002), kFailed = static_cast<long>(0x80004005);
  struct Obj {
    int id;
    long result = 0;
    int refs = 1;
    bool reached = false;
  };
  struct Adapter : Obj {
    std::vector<Obj> outputs;
  };
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    int want;  // the output's id, -1 for none
  };
  const Case cases[] = {
      {"found on the second adapter", {{{1}, {{10}, {11}}}, {{2}, {{20}, {21}}}}, 21},
      {"nothing fits", {{{1}, {{10}}}, {{2}, {{20}}}}, -1},
      {"a failed output ends its adapter's list", {{{1}, {{10}, {0, kFailed}, {99}}}, {{2}, {{21}}}}, 21},
      {"a failed adapter ends the search", {{{1}, {{10}}}, {{0, kFailed}, {}}, {{9}, {{99}}}}, -1},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    auto at = [&](auto& list, unsigned i, auto** out) {
      *out = nullptr;
      if (i >= list.size()) return kNotFound;
      if (list[i].result != 0) return list[i].result;
      list[i].reached = true;
      *out = &list[i];
      return 0L;
    };
    auto [adapter, output] = FindOutput<Adapter, Obj>(
        [&](unsigned a, Adapter** out) { return at(c.adapters, a, out); },
        [&](Adapter* a, unsigned i, Obj** out) { return at(a->outputs, i, out); },
        [&](Obj* o) { return o->id == 21 || o->id == 99; }, [](Obj* o) { --o->refs; });
    if (c.want < 0) {
      EXPECT_EQ(output, nullptr);
      EXPECT_EQ(adapter, nullptr);
    } else {
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(output->id, c.want);
      EXPECT_EQ(adapter->id, c.want / 10);
    }
    // Everything reached is released once, except what is returned (the caller's).
    for (const Adapter& a : c.adapters) {
      EXPECT_FALSE(a.id >= 9 && a.reached) << a.id;
      EXPECT_EQ(a.refs, a.reached && &a != adapter ? 0 : 1) << a.id;
      for (const Obj& o : a.outputs) {
        EXPECT_FALSE(o.id >= 90 && o.reached) << o.id;
        EXPECT_EQ(o.refs, o.reached && &o != output ? 0 : 1) << o.id;
      }
    }
  }
}

class Recorder final : public agent::Injector {
 public:
  std::vector<std::string> ops;
  void SetMonitor(int64_t i) override { ops.push_back("mon " + std::to_string(i)); }
  void MouseMove(int x, int y) override { ops.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
  void MouseButton(char b, bool down) override { ops.push_back(std::string("button ") + b + (down ? " down" : " up")); }
  void Wheel(int dx, int dy) override { ops.push_back("wheel " + std::to_string(dx) + "," + std::to_string(dy)); }
  void Key(uint16_t code, bool ext, bool down) override {
    ops.push_back("key " + std::to_string(code) + (ext ? "e" : "") + (down ? " down" : " up"));
  }
  void Unicode(std::span<const uint16_t> u) override { ops.push_back("text " + std::to_string(u.size())); }
};

TEST(InputQueue, HoldsFiveHundredTwelveButNeverDropsARelease) {
  InputQueue q;
  QueuedInjector inj(q);
  inj.Key(0x1E, false, true);
  inj.MouseButton('l', true);
  for (int i = 0; i < 600; ++i) inj.MouseMove(i, i);
  EXPECT_EQ(q.Size(), 512u);
  inj.Key(0x1E, false, false);
  inj.MouseButton('l', false);
  EXPECT_EQ(q.Size(), 512u);
  std::vector<uint16_t> text = {'h', 'i'};
  inj.Unicode(text);
  text[0] = 'x';  // the queue holds its own copy
  EXPECT_EQ(q.Size(), 512u);

  Recorder rec;
  std::stop_source stop;
  std::vector<InputOp> all;
  while (q.Size() > 0) all.push_back(*q.Pop(stop.get_token()));
  for (const InputOp& op : all) op.Apply(rec);
  ASSERT_EQ(rec.ops.size(), 512u);
  EXPECT_EQ(rec.ops[0], "key 30 down");
  EXPECT_EQ(rec.ops[1], "button l down");
  EXPECT_EQ(rec.ops[2], "move 0,0");
  EXPECT_EQ(rec.ops[509], "move 507,507");  // two moves made room for the releases
  EXPECT_EQ(rec.ops[510], "key 30 up");
  EXPECT_EQ(rec.ops[511], "button l up");
  stop.request_stop();
  EXPECT_FALSE(q.Pop(stop.get_token()));

  // A queue of releases only still takes more, up to its spare room.
  InputQueue r;
  for (size_t i = 0; i < InputQueue::kCapacity + InputQueue::kReleaseSpare; ++i)
    EXPECT_TRUE(r.Push({InputOp::Key, 0x1E, 0, false, {}}));
  EXPECT_FALSE(r.Push({InputOp::Key, 0x1E, 0, false, {}}));
  EXPECT_FALSE(r.Push({InputOp::Key, 0x1E, 0, true, {}}));
}

TEST(InputQueue, AFullQueueNeverMakesRoomWithAMonitorSwitch) {
  InputQueue q;
  QueuedInjector inj(q);
  for (int i = 0; i < 511; ++i) inj.MouseMove(i, i);
  inj.SetMonitor(1);
  inj.Key(0x1E, false, false);  // room made with the newest move, not the switch
  inj.SetMonitor(2);            // a switch is kept like a release
  inj.MouseMove(9, 9);          // a move is not
  Recorder rec;
  std::stop_source stop;
  while (q.Size() > 0) q.Pop(stop.get_token())->Apply(rec);
  ASSERT_EQ(rec.ops.size(), 512u);
  EXPECT_EQ(rec.ops[508], "move 508,508");
  EXPECT_EQ(rec.ops[509], "mon 1");
  EXPECT_EQ(rec.ops[510], "key 30 up");
  EXPECT_EQ(rec.ops[511], "mon 2");
}

TEST(InputQueue, APopWaitsForAPush) {
  InputQueue q;
  std::optional<InputOp> got;
  std::jthread t([&](std::stop_token st) { got = q.Pop(st); });
  q.Push({InputOp::Wheel, 0, 120, false, {}});
  t.join();
  ASSERT_TRUE(got);
  Recorder rec;
  got->Apply(rec);
  EXPECT_EQ(rec.ops, std::vector<std::string>{"wheel 0,120"});
}

}  // namespace
}  // namespace orvanta::winplat
