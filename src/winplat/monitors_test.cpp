#include "winplat/monitors.h"

#include <gtest/gtest.h>

namespace orvanta::winplat {
namespace {

MonitorEntry mon(int left, int top, int w, int h, bool primary = false) {
  return {0, left, top, left + w, top + h, primary};
}

struct Fixture {
  std::vector<MonitorEntry> attached;
  int enumerations = 0;
  MonitorTable table{[this] {
    ++enumerations;
    return attached;
  }};
};

TEST(MonitorTable, KeepsTheFirstSixteenOfSeventeenAndRefusesIndexesOutside) {
  Fixture f;
  for (int i = 0; i < 17; ++i) f.attached.push_back(mon(i * 100, 0, 100, 50, i == 0));
  EXPECT_EQ(f.table.Refresh(), 16);
  EXPECT_EQ(f.table.Entry(15)->left, 1500);
  EXPECT_FALSE(f.table.Entry(16));
  EXPECT_FALSE(f.table.Entry(-1));
  EXPECT_TRUE(f.table.Entry(0)->primary);
  EXPECT_EQ(f.table.VirtualRect(), (Box{0, 0, 1600, 50}));
  // A refresh replaces the table.
  f.attached = {mon(0, 0, 800, 600)};
  EXPECT_EQ(f.table.Refresh(), 1);
  EXPECT_FALSE(f.table.Entry(1));
}

TEST(MonitorTable, UnionRoundsLeftAndTopDownToEven) {
  Fixture f;
  f.attached = {mon(0, 0, 1920, 1080), mon(-1921, -3, 1921, 1083)};
  f.table.Refresh();
  EXPECT_EQ(f.table.VirtualRect(), (Box{-1922, -4, 1920, 1080}));
  EXPECT_EQ(f.table.VirtualBounds(), (Rect{-1922, -4, 3842, 1084}));
}

TEST(MonitorTable, VirtualBoundsEnumerateOnceWhenEmpty) {
  Fixture f;
  EXPECT_EQ(f.table.VirtualBounds(), Rect{});
  EXPECT_EQ(f.enumerations, 1);
  f.attached = {mon(0, 0, 1280, 720)};
  EXPECT_EQ(f.table.VirtualBounds(), (Rect{0, 0, 1280, 720}));
}

TEST(InputMapping, MovesLandOnTheMappedMonitor) {
  Fixture f;
  f.attached = {mon(0, 0, 1920, 1080, true), mon(1920, 0, 1920, 1080)};
  const Rect virt{0, 0, 3840, 1080};
  // Nothing mapped yet: the first move maps monitor 0.
  auto a = f.table.MapMove(65535, 65535, virt);
  ASSERT_TRUE(a);
  EXPECT_EQ(f.table.InputMapping(), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(a->dx, 1919LL * 65535 / 3839);
  EXPECT_EQ(a->dy, 65535);  // pixel 1079 of 1080
  struct Case {
    int64_t monitor;
    int x, y;
    int64_t px, py;
  };
  const Case cases[] = {
      {1, 0, 0, 1920, 0},            // the left edge of the second monitor
      {1, 65535, 65535, 3839, 1079},  // its far corner
      {0, 65535, 0, 1919, 0},         // the right edge of the first
      {16, 32768, 0, 1919, 0},        // all monitors: the middle
      {7, 0, 0, 0, 0},                // not attached: keeps the previous mapping (all)
  };
  for (const Case& c : cases) {
    f.table.SetInputMonitor(c.monitor);
    auto m = f.table.MapMove(c.x, c.y, virt);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dx, c.px * 65535 / 3839) << c.monitor << " " << c.x;
    EXPECT_EQ(m->dy, c.py * 65535 / 1079) << c.monitor << " " << c.y;
  }
  EXPECT_EQ(f.table.InputMapping(), (Rect{0, 0, 3840, 1080}));
  f.table.SetInputMonitor(1);
  EXPECT_EQ(f.table.MapMove(0, 0, virt)->dx, 32776);
  EXPECT_FALSE(f.table.MapMove(0, 0, {0, 0, 1, 1080}));
}

TEST(InputMapping, NoMonitorFallsBackToTheVirtualScreen) {
  Fixture f;
  auto m = f.table.MapMove(65535, 0, {-100, 0, 201, 100});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dx, 65535);
  EXPECT_EQ(f.table.InputMapping(), (Rect{0, 0, 1, 1}));
  // A monitor of zero size is never mapped.
  f.attached = {mon(0, 0, 0, 0)};
  f.table.SetInputMonitor(0);
  EXPECT_EQ(f.table.InputMapping(), (Rect{0, 0, 1, 1}));
}

TEST(CompositeLayout, SizesAndLimits) {
  int code = 0;
  EXPECT_FALSE(LayOutComposite({mon(0, 0, 1920, 1080)}, {0, 0, 1920, 1080}, &code));
  EXPECT_EQ(code, -110);
  auto two = LayOutComposite({mon(0, 0, 1920, 1080), mon(1920, 0, 1920, 1080)}, {0, 0, 3840, 1080}, &code);
  ASSERT_TRUE(two);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(two->w, 3840);
  EXPECT_EQ(two->h, 1080);
  EXPECT_EQ(two->parts[1].x, 1920);
  std::vector<MonitorEntry> three = {mon(0, 0, 3840, 2160), mon(3840, 0, 3840, 2160), mon(7680, 0, 3840, 2160)};
  EXPECT_FALSE(LayOutComposite(three, {0, 0, 11520, 2160}, &code));
  EXPECT_EQ(code, -111);
  // Offsets are even, measured from the union's even origin.
  auto odd = LayOutComposite({mon(-1365, 0, 1365, 768), mon(0, 1, 1920, 1080)}, {-1366, 0, 1920, 1081}, &code);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->w, 3286);
  EXPECT_EQ(odd->h, 1080);
  EXPECT_EQ(odd->parts[0].x, 0);
  EXPECT_EQ(odd->parts[1].x, 1366);
  EXPECT_EQ(odd->parts[1].y, 0);
}

}  // namespace
}  // namespace orvanta::winplat
