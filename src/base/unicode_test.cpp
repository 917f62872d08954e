/*
 * Checks the UTF-8 decoder, the UTF-16 conversions and cut, the encoder, and the category and case
 * lookups against fixed inputs with known answers. The table-driven tests stream each input into
 * the failure message, so a failing row can be told apart from the others.
 */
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
  // Each invalid row consumes exactly one byte. This covers lead bytes with out-of-range
  // continuations, a lone continuation byte, and a three-byte sequence cut short at the end of
  // input.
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
  // The count is 3: "a" counts as one, the two-byte é as one, and the invalid 0xff as one.
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
}

TEST(Unicode, Utf16ConversionsRoundTripAndReplaceInvalid) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x90\x8d\x88";  // a é € U+10348
  const std::u16string units = Utf16FromUtf8(text);
  // U+10348 becomes a surrogate pair. 0x10348 − 0x10000 = 0x348, whose high ten bits are 0, giving
  // 0xD800, and whose low ten bits are 0x348, giving 0xDC00 + 0x348 = 0xDF48.
  EXPECT_EQ(units, (std::u16string{u'a', 0xE9, 0x20AC, 0xD800, 0xDF48}));
  EXPECT_EQ(Utf8FromUtf16(units), text);
  EXPECT_EQ(Utf16FromUtf8("x\xffy"), (std::u16string{u'x', 0xFFFD, u'y'}));
  // The explicit length 3 keeps the embedded zero byte inside the view instead of ending a C
  // string there.
  EXPECT_EQ(Utf16FromUtf8(std::string_view("a\0b", 3)), (std::u16string{u'a', 0, u'b'}));
  // Unpaired surrogates, high at the end and low alone.
  EXPECT_EQ(Utf8FromUtf16(std::u16string{u'a', 0xD800}), "a\xef\xbf\xbd");
  EXPECT_EQ(Utf8FromUtf16(std::u16string{0xDC00, u'b'}), "\xef\xbf\xbd" "b");
}

TEST(Unicode, Utf16CutKeepsPairsAndLineEndsWhole) {
  const std::u16string pair = u"ab\U00010348c";  // a b, a surrogate pair, c
  const std::u16string crlf = u"ab\r\ncd";
  struct Case {
    const std::u16string* s;
    size_t max, want;
  };
  // pair holds a, b, high, low, c (five units), so max 3 would end between the two halves and
  // falls back to 2. crlf holds a, b, CR, LF, so max 3 would split CR LF and also falls back to 2.
  const Case cases[] = {
      {&pair, 10, 5}, {&pair, 5, 5}, {&pair, 4, 4}, {&pair, 3, 2}, {&pair, 2, 2}, {&pair, 0, 0},
      {&crlf, 4, 4},  {&crlf, 3, 2}, {&crlf, 2, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16Cut(*c.s, c.max), c.want) << c.max;
}

TEST(Unicode, AppendRuneRoundTripsAndReplacesInvalid) {
  for (char32_t r : {char32_t(0x24), char32_t(0xA2), char32_t(0x20AC), char32_t(0x10348)}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s).rune, r);
    // A width equal to the encoded size shows that the decoder consumes every byte AppendRune
    // wrote, with none left over.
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
  // 0x3000 is a space separator but not the ASCII blank, so it falls outside IsPrint yet inside
  // IsGraphic.
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space: graphic, not printable
  EXPECT_TRUE(IsGraphic(0x3000));
  EXPECT_TRUE(IsPunct(U'!'));
  EXPECT_TRUE(IsSymbol(U'+'));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
}

TEST(Unicode, LowerTextMapsLettersAndKeepsInvalidBytes) {
  EXPECT_EQ(LowerText("ABC-Ω"), "abc-ω");
  // The literal is split so that "B" is not read as another hex digit of the \xff escape.
  EXPECT_EQ(LowerText(std::string("A\xff" "B")), std::string("a\xff" "b"));
}

}  // namespace
}  // namespace orvanta
