/*
 * Checks the labelled byte layout and the exact form ParseVersion accepts.
 */
#include "protocol/signed.h"

#include <gtest/gtest.h>

#include "protocol/version.h"

namespace orvanta::protocol {
namespace {

TEST(SignedMessage, LabelZeroDocument) {
  // The explicit length keeps the embedded zero byte: an 18-byte label, a zero byte and 2 document
  // bytes make 21.
  EXPECT_EQ(SignedMessage(kLabelSession, std::string_view("{}")), ToBytes(std::string_view("orvanta/session/v1\0{}", 21)));
  // An empty document still gets the zero byte after its 19-byte label and separator.
  EXPECT_EQ(SignedMessage(kLabelMachine, std::string_view("")), ToBytes(std::string_view("orvanta/machine/v1\0", 19)));
}

TEST(ParseVersion, Form) {
  EXPECT_EQ(ParseVersion("0.0.0"), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(ParseVersion("9999.9999.9999"), (std::array<int, 3>{9999, 9999, 9999}));
  EXPECT_EQ(ParseVersion("1.20.300"), (std::array<int, 3>{1, 20, 300}));
  // Refused forms include leading zeros, more than 9999, signs, blanks, a missing or extra part,
  // and empty parts.
  for (const char* bad : {"01.2.3", "1.02.3", "1.2.03", "1.2", "1.2.3.4", "10000.0.0", "1.2.3 ", " 1.2.3", "+1.2.3",
                          "-1.2.3", "1..3", "", "1.2.", "a.b.c", "1.2.3a"}) {
    EXPECT_FALSE(ParseVersion(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvanta::protocol
