/*
 * Checks round trips without padding for lengths 0 to 69, known encodings, and which inputs the
 * strict decoder accepts or refuses, along with its error text.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(Base64Url, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    const std::string text = EncodeB64(data);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = DecodeB64(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data);
    // The cast wraps the value modulo 256, so successive lengths end in varied bytes.
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

TEST(Base64Url, KnownTexts) {
  EXPECT_EQ(EncodeB64(ToBytes("")), "");
  EXPECT_EQ(EncodeB64(ToBytes("f")), "Zg");
  EXPECT_EQ(EncodeB64(ToBytes("fo")), "Zm8");
  EXPECT_EQ(EncodeB64(ToBytes("foo")), "Zm9v");
  // 0xfb 0xff gives sextets 62 and 63, the two characters where base64url differs from standard
  // base64, and then 60 with its low two bits zero.
  EXPECT_EQ(EncodeB64(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Base64Url, StrictDecoding) {
  struct Case {
    std::string text;
    bool ok;
    Bytes want;
  } cases[] = {
      {"AA", true, {0}},
      {"AB", false, {}},         // unused low bits set
      {"AAA", true, {0, 0}},
      {"AAB", false, {}},
      {"A", false, {}},          // one character in the last group
      {"AAAAA", false, {}},
      {"Zm8=", false, {}},       // padding
      {"Zm=8", false, {}},
      {"+/8", false, {}},        // the standard alphabet
      {"-_8", true, {0xfb, 0xff}},
      {"Zm\r\n9v", true, {'f', 'o', 'o'}},
      {"Zm9v\n", true, {'f', 'o', 'o'}},
      {"Zm 9v", false, {}},
      {"", true, {}},
  };
  // Values are compared only for accepted cases, and the error text only for refused ones. "AAAAA"
  // fails because its last group has a single sextet.
  for (const Case& c : cases) {
    auto got = DecodeB64(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().text(), "geen geldige base64url zonder opvulling");
    }
  }
}

}  // namespace
}  // namespace orvanta
