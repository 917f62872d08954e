/*
 * Checks that the empty error means success, that wrapping joins the texts and keeps every
 * sentinel in the chain findable while kind() gives only the outermost one, and that Result
 * carries either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

inline constexpr Sentinel kGone{"gone"};
inline constexpr Sentinel kOther{"other"};

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(ok.Is(kGone));
}

TEST(Error, WrapKeepsCauseAndSentinelThroughTheChain) {
  Error inner("verbinding verbroken", kGone);
  Error mid = Error::Wrap("lezen", inner);
  Error outer = Error::Wrap("sessie", mid, kOther);
  EXPECT_EQ(outer.text(), "sessie: lezen: verbinding verbroken");
  EXPECT_TRUE(outer.Is(kGone));
  EXPECT_TRUE(outer.Is(kOther));
  // Wrapping attaches the new sentinel to the outer error only; mid is left as it was.
  EXPECT_FALSE(mid.Is(kOther));
  EXPECT_EQ(outer.cause().text(), "lezen: verbinding verbroken");
  EXPECT_EQ(outer.kind(), &kOther);
  EXPECT_TRUE(inner.cause().ok());
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("oneven getal");
    return v / 2;
  };
  EXPECT_EQ(half(8).value(), 4);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().text(), "oneven getal");
}

}  // namespace
}  // namespace orvanta
