#include "base/quote.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},   // letters and symbols stay
      {"\xc2\xa0", R"("\u00a0")"},                                     // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},                                 // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},                                 // zero-width space (Cf)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                    // emoji (So)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                         // language tag (Cf)
      {"\xff", R"("\xff")"},                                           // invalid byte
      {"a\xc3", R"("a\xc3")"},                                         // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                           // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                   // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                            // U+FFFD itself is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvanta
