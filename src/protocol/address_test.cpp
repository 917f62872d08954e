/*
 * Tests the MAC and IPv4 text parsers and the Wake-on-LAN record's checks. ValidMAC accepts only
 * one written form, while ParseMAC reads three. ParseIPv4 takes only exact dotted quads, and Wol
 * is exercised through Validate, strict decoding and encoding.
 */
#include "protocol/address.h"

#include <gtest/gtest.h>

#include "protocol/wol.h"

namespace orvanta::protocol {
namespace {

// Only lower-case hex in colon-separated pairs passes. The all-zero and all-ff addresses are
// refused, while ff:ff:ff:ff:ff:fe passes.
TEST(ValidMAC, CanonicalFormOnly) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", true},   {"00:1A:2B:3C:4D:5E", false}, {"00-1a-2b-3c-4d-5e", false},
      {"001a.2b3c.4d5e", false},     {"001a2b3c4d5e", false},      {"00:1a:2b:3c:4d:5e:6f:70", false},
      {"00:00:00:00:00:00", false},  {"ff:ff:ff:ff:ff:ff", false}, {"ff:ff:ff:ff:ff:fe", true},
      {"00:1a:2b:3c:4d:5", false},   {"00:1a:2b:3c:4d:5g", false}, {"00:1a-2b:3c:4d:5e", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidMAC(c.text), c.valid) << c.text;
}

// Colon, dash and dotted groups of four digits all give the same six bytes in any letter case.
// Bare digits, eight bytes, dots between pairs and colons between groups of four are refused.
TEST(ParseMAC, AcceptedForms) {
  const MAC want{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (const char* text : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a.2B3c.4d5e"}) {
    auto mac = ParseMAC(text);
    ASSERT_TRUE(mac.has_value()) << text;
    EXPECT_EQ(*mac, want);
  }
  for (const char* text : {"001a2b3c4d5e", "00:1a:2b:3c:4d:5e:6f:70", "00.1a.2b.3c.4d.5e", "001a:2b3c:4d5e"}) {
    EXPECT_FALSE(ParseMAC(text).has_value()) << text;
  }
}

TEST(ParseIPv4, Exact) {
  EXPECT_EQ(ParseIPv4("192.168.1.1"), (IPv4{192, 168, 1, 1}));
  EXPECT_EQ(ParseIPv4("0.0.0.0"), (IPv4{0, 0, 0, 0}));
  EXPECT_EQ(ParseIPv4("255.255.255.255"), (IPv4{255, 255, 255, 255}));
  // Each part must be plain decimal without leading zeros, in 0 to 255, with exactly four parts
  // and no surrounding blanks. IPv6 forms and hex prefixes therefore fail.
  for (const char* bad : {"192.168.001.1", "192.168.1", "192.168.1.1.1", "256.1.1.1", "1.1.1.-1", " 1.1.1.1",
                          "1.1.1.1 ", "::ffff:1.2.3.4", "fe80::1", "1..1.1", "0x1.1.1.1", ""}) {
    EXPECT_FALSE(ParseIPv4(bad).has_value()) << bad;
  }
  EXPECT_EQ(FormatIPv4({10, 0, 0, 254}), "10.0.0.254");
}

TEST(Wol, Validate) {
  const std::string good = "00:1a:2b:3c:4d:5e";
  // One to eight addresses are expected to pass; zero or nine both give the same count error.
  EXPECT_FALSE((Wol{std::vector<std::string>(8, good)}.Validate()));
  EXPECT_EQ((Wol{std::vector<std::string>(9, good)}.Validate().text()), "wol: aantal MAC-adressen");
  EXPECT_EQ(Wol{}.Validate().text(), "wol: aantal MAC-adressen");
  // A single upper-case address among valid ones fails the whole list, since ValidMAC accepts
  // lower case only.
  EXPECT_EQ((Wol{{good, good, "00:1A:2B:3C:4D:5E"}}.Validate().text()), "wol: MAC ongeldig");
  EXPECT_EQ((Wol{std::vector<std::string>(9, "x")}.Validate().text()), "wol: aantal MAC-adressen");  // count first

  Wol w;
  // kRequired makes "macs" mandatory, so an empty object is refused instead of yielding an empty
  // list.
  EXPECT_EQ(json::DecodeStrict("{}", w, Wol::kRequired).text(), R"(verplicht veld "macs" ontbreekt)");
  EXPECT_EQ(*json::Encode(Wol{{good}}), R"({"macs":["00:1a:2b:3c:4d:5e"]})");
}

}  // namespace
}  // namespace orvanta::protocol
