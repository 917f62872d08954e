#include "json/writer.h"

#include <gtest/gtest.h>

namespace orvanta::json {
namespace {

TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},        // a cut-off sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
  };
  for (const Case& c : cases) {
    Writer w;
    w.String(c.in);
    EXPECT_EQ(w.out(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvanta::json
