#include <gtest/gtest.h>

#include <vector>

#include "winplat/overlay.h"

namespace orvanta::winplat {
namespace {

TEST(Overlay, ScalesToTheMappedMonitorsPixels) {
  OverlayModel m;
  m.SetBounds({1920, 0, 1920, 1080});
  m.Point(65535, 65535, 2, 0);
  EXPECT_EQ(m.Pointer(), (std::pair{1919, 1079}));
  m.Point(0, 0, 2, 0);
  EXPECT_EQ(m.Pointer(), (std::pair{0, 0}));
  m.Point(32768, 16384, 2, 0);
  EXPECT_EQ(m.Pointer(), (std::pair{959, 269}));

  // No mapping: monitor 0, else the primary screen.
  const MonitorEntry m0{0, -1280, 0, 0, 1024, true};
  EXPECT_EQ(OverlayBounds({0, 0, 1, 1}, m0, 800, 600), (Rect{-1280, 0, 1280, 1024}));
  EXPECT_EQ(OverlayBounds({0, 0, 1, 1}, std::nullopt, 800, 600), (Rect{0, 0, 800, 600}));
  EXPECT_EQ(OverlayBounds({5, 6, 7, 8}, m0, 800, 600), (Rect{5, 6, 7, 8}));

  EXPECT_EQ(OverlayColour(5), OverlayColour(1));
  EXPECT_EQ(OverlayColour(0), 0x281EE6u);
}

TEST(Overlay, StrokesAndPointerExpire) {
  OverlayModel m;
  m.SetBounds({0, 0, 65536, 65536});
  const int line[] = {0, 0, 100, 200};
  ASSERT_TRUE(m.Line(line, 1, 1000));
  m.Point(5, 5, 0, 1000);
  EXPECT_TRUE(m.Expire(2499));
  EXPECT_TRUE(m.PointerShown());
  EXPECT_TRUE(m.Expire(2500));
  EXPECT_FALSE(m.PointerShown());  // the mark is gone after 1.5 s
  EXPECT_TRUE(m.Expire(8999));
  EXPECT_EQ(m.Strokes().size(), 1u);
  EXPECT_EQ(m.Strokes()[0].points, (std::vector<std::pair<int, int>>{{0, 0}, {100, 200}}));
  EXPECT_FALSE(m.Expire(9000));  // the stroke after 8 s
  EXPECT_TRUE(m.Strokes().empty());
}

TEST(Overlay, StrokeLimits) {
  OverlayModel m;
  m.SetBounds({0, 0, 65536, 65536});
  std::vector<int> pts(66, 1);
  EXPECT_FALSE(m.Line(pts, 0, 0));  // 33 points: refused whole
  pts.resize(64);
  EXPECT_TRUE(m.Line(pts, 0, 0));
  EXPECT_FALSE(m.Line(std::vector<int>{1, 2, 3}, 0, 0));
  EXPECT_FALSE(m.Line(std::vector<int>{}, 0, 0));
  EXPECT_TRUE(m.Line(std::vector<int>{7, 7}, 0, 0));  // one point: a dot

  // The 2001st stroke pushes out the first.
  m.Clear();
  for (int i = 0; i < 2001; ++i) ASSERT_TRUE(m.Line(std::vector<int>{i, 0}, 0, 0));
  EXPECT_EQ(m.Strokes().size(), 2000u);
  EXPECT_EQ(m.Strokes().front().points[0].first, 1);
  EXPECT_EQ(m.Strokes().back().points[0].first, 2000);
  m.Clear();
  EXPECT_FALSE(m.Expire(0));
}

}  // namespace
}  // namespace orvanta::winplat
