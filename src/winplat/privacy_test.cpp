#include <gtest/gtest.h>

#include "winplat/privacy.h"

namespace orvanta::winplat {
namespace {

TEST(Privacy, SupportedFromWindows10Build19041) {
  struct Case {
    uint32_t major, build;
    bool want;
  };
  const Case cases[] = {{6, 99999, false}, {10, 19040, false}, {10, 19041, true}, {10, 22631, true}, {11, 0, true}};
  for (const Case& c : cases) EXPECT_EQ(PrivacySupported(c.major, c.build), c.want) << c.major << "." << c.build;
}

TEST(Privacy, TextCentredWithATenthOffEachSide) {
  // A second monitor left of the first, at negative coordinates, with an odd width.
  const Rect m{-1925, 100, 1925, 1081};
  EXPECT_EQ(PrivacyTextBox(m), (Rect{-1733, 100, 1541, 1081}));
  EXPECT_EQ(PrivacyTextCentred(m, 200), (Rect{-1733, 100 + 440, 1541, 200}));
  // Text taller than the monitor starts above its top rather than being cut at the bottom only.
  EXPECT_EQ(PrivacyTextCentred(Rect{0, 0, 100, 100}, 120).y, -10);
}

}  // namespace
}  // namespace orvanta::winplat
