/*
 * Tests the reader on exact raw value bytes, on string decoding through both the copying path and
 * the view path, on the JSON number grammar, and on the depth limit of SkipValue.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::json {
namespace {

TEST(Reader, RawValueKeepsExactBytes) {
  // Spaces inside the value must survive in the raw text, and the spaces around it must not.
  Reader r(R"(  {"a" : [1, "x\"y", {"b":null}] , "c":2}  )");
  std::string_view raw;
  ASSERT_FALSE(r.RawValue(raw));
  EXPECT_EQ(raw, R"({"a" : [1, "x\"y", {"b":null}] , "c":2})");
  EXPECT_FALSE(r.Finish());
}

TEST(Reader, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},         // lone high surrogate
      {R"("\ude00x")", "\uFFFDx"},        // lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("a long string with no escapes at all in it")", "a long string with no escapes at all in it"},
  };
  // Each case is read twice, through ReadString and through ReadStringView, so both paths must
  // give the same text.
  for (const Case& c : cases) {
    Reader r(c.in);
    std::string out;
    ASSERT_FALSE(r.ReadString(out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
    Reader v(c.in);
    std::string_view view;
    std::string scratch;
    ASSERT_FALSE(v.ReadStringView(view, scratch));
    EXPECT_EQ(view, c.want);
  }
  std::vector<std::string> bad = {R"("\u12")", R"("\u12g4")", R"("\x")", "\"a", "\"a\\", "\"\x1f\""};
  // A raw control character in every lane of the eight-byte scan, and after it.
  for (size_t at = 0; at < 17; ++at) {
    for (char c : {'\x01', '\x1f', '\n'}) {
      std::string text(17, 'a');
      text[at] = c;
      bad.push_back("\"" + text + "\"");
    }
  }
  for (const std::string& b : bad) {
    Reader r(b);
    std::string out;
    EXPECT_TRUE(r.ReadString(out)) << b;
    Reader v(b);
    std::string_view view;
    std::string scratch;
    EXPECT_TRUE(v.ReadStringView(view, scratch)) << b;
  }
}

TEST(Reader, Numbers) {
  for (const char* ok : {"0", "-0", "12", "-12.5", "1e5", "1E+5", "1.5e-3"}) {
    Reader r(ok);
    std::string_view t;
    EXPECT_FALSE(r.ReadNumber(t)) << ok;
    EXPECT_EQ(t, ok);
  }
  for (const char* bad : {"-", "1.", ".5", "1e", "1e+", "-a", "+1"}) {
    Reader r(bad);
    std::string_view t;
    // A bad number counts as rejected whether ReadNumber fails or leaves bytes unread.
    const bool failed = static_cast<bool>(r.ReadNumber(t)) || !r.AtEnd();
    EXPECT_TRUE(failed) << bad;
  }
}

TEST(Reader, SkipValueLimitsDepth) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  Reader r(deep);
  Error err = r.SkipValue();
  // Offset 10000 is the 10001st '[', the first one beyond the default depth.
  EXPECT_EQ(err.text(), "JSON te diep genest op byte 10000");
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  Reader ok(shallow);
  EXPECT_FALSE(ok.SkipValue());
}

}  // namespace
}  // namespace orvanta::json
