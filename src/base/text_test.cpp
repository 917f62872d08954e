#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(PrintableText, Rule) {
  struct Case {
    std::string text;
    size_t max;
    bool want;
  } cases[] = {
      {"", 10, false},
      {"Jan de Vries", 64, true},
      {"a\tb", 10, false},
      {"a\nb", 10, false},
      {"a\u00a0b", 10, false},   // no-break space
      {"a\u2003b", 10, false},   // em space
      {"a\u200fb", 10, false},   // right-to-left mark
      {"a\u202eb", 10, false},   // right-to-left override
      {"a\u061cb", 10, false},   // Arabic letter mark
      {"a\u2066b", 10, false},
      {"a\u200db", 10, false},   // zero-width joiner (format)
      {"\xff", 10, false},
      {"abc", 2, false},
      {"\u00e9\u00e8\u00ea", 3, true},  // three code points, six bytes
      {"\u00e9\u00e8\u00ea\u00eb", 3, false},
      {"e\u0301", 2, true},            // combining mark
      {"\u20ac 5,-", 10, true},        // symbol and punctuation
      {"\U0001F600", 1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableText(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace orvanta
