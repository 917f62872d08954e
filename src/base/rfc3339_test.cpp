/*
 * Checks that ParseUTC accepts and refuses the expected timestamps and that FormatUTC gives back
 * the text it parsed, covering fractions, leap days, both ends of the four-digit year range and
 * times before 1970.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// Year 0000 gives -719528 days, which takes DaysFromCivil's negative-era branch;
// 9999-12-31T23:59:59 is the last second a four-digit year allows.
TEST(ParseUTC, AcceptsUtcTimestamps) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
      {"2024-05-01T10:00:00.1234567891Z", 1714557600, 123456789},  // digits past nine are dropped
      {"2024-02-29T23:59:59Z", 1709251199, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
  };
  for (const Case& c : cases) {
    auto t = ParseUTC(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->sec, c.sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
  }
}

TEST(ParseUTC, RefusesOtherForms) {
  // Each text breaks one rule: an offset, lower-case letters, a space, an empty fraction, a
  // missing field, an impossible date or time, trailing text, a sign, a comma, or too short.
  for (const char* text : {
           "", "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00z", "2024-05-01t10:00:00Z",
           "2024-05-01 10:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00Z", "24-05-01T10:00:00Z",
           "2023-02-29T10:00:00Z", "2024-04-31T10:00:00Z", "2024-13-01T10:00:00Z", "2024-00-01T10:00:00Z",
           "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:00:60Z", "2024-05-01T10:00:00ZZ",
           "+2024-05-01T10:00:00Z", "2024-05-01T10:00:00,5Z", "Z"}) {
    EXPECT_FALSE(ParseUTC(text).has_value()) << text;
  }
}

TEST(FormatUTC, RoundTrips) {
  // The 1969 case has sec -1 and nsec 1, so formatting must floor the seconds and keep all nine
  // fraction digits.
  for (const char* text : {"1970-01-01T00:00:00Z", "2024-05-01T10:00:00.5Z", "1969-12-31T23:59:59.000000001Z",
                           "9999-12-31T23:59:59Z"}) {
    auto t = ParseUTC(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatUTC(*t), text);
  }
}

}  // namespace
}  // namespace orvanta
