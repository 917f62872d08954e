#include "base/unicode.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(Unicode, DecodeRuneRejectsMalformedSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},  // above U+10FFFF
      {"\xed\xbf\xbf", kReplacementChar, 1, false},      // surrogate
      {"\xe0\x9f\xbf", kReplacementChar, 1, false},      // overlong
      {"\xc1\xbf", kReplacementChar, 1, false},          // overlong
      {"\x80", kReplacementChar, 1, false},
      {"\xe2\x82", kReplacementChar, 1, false},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
    EXPECT_EQ(d.valid, c.valid) << c.in;
  }
  EXPECT_TRUE(ValidUtf8("gewoon \xc3\xa9\xe2\x82\xac"));
  EXPECT_FALSE(ValidUtf8("bijna\xc3"));
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
}

TEST(Unicode, AppendRuneRoundTripsAndReplacesInvalid) {
  for (char32_t r : {char32_t(0x24), char32_t(0xA2), char32_t(0x20AC), char32_t(0x10348)}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s).rune, r);
    EXPECT_EQ(DecodeRune(s).width, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

TEST(Unicode, Categories) {
  EXPECT_EQ(GeneralCategory(U'A'), Category::Lu);
  EXPECT_EQ(GeneralCategory(U'7'), Category::Nd);
  EXPECT_EQ(GeneralCategory(0x0301), Category::Mn);
  EXPECT_EQ(GeneralCategory(0x2028), Category::Zl);
  EXPECT_EQ(GeneralCategory(0x0378), Category::Cn);  // unassigned
  EXPECT_EQ(GeneralCategory(0x1FAE8), Category::So);  // assigned in Unicode 15.0
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space: graphic, not printable
  EXPECT_TRUE(IsGraphic(0x3000));
  EXPECT_TRUE(IsPunct(U'!'));
  EXPECT_TRUE(IsSymbol(U'+'));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
}

}  // namespace
}  // namespace orvanta
