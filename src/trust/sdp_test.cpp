/*
 * Tests SDPFingerprints in two ways. One test reads a two-fingerprint offer in CRLF and bare-LF
 * form. The other runs a table of malformed inputs, each matched against the exact Dutch error
 * text it must produce.
 */
#include "trust/sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::trust {
namespace {

// Joins n copies of pair with colons, so Pairs(3) is "AB:AB:AB". Pairs(32) is a well-formed
// SHA-256 value.
std::string Pairs(int n, const char* pair = "AB") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ':';
    out += pair;
  }
  return out;
}

TEST(SDPFingerprintsTest, ReadsEveryLineInOrder) {
  // Upper- and lower-case algorithm names and hex digits must all parse.
  std::string fp1 = "a=fingerprint:SHA-256 " + Pairs(32, "0f");
  std::string fp2 = "a=fingerprint:sha-256 " + Pairs(32, "F0");
  // The second fingerprint sits in the media section, after the m= line, and must still come
  // second in the result.
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n" + fp1 + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + fp2 + "\r\n";
  auto got = SDPFingerprints(sdp);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  Fingerprint32 f0f, ff0;
  f0f.fill(0x0f);
  ff0.fill(0xf0);
  EXPECT_EQ((*got)[0], f0f);
  EXPECT_EQ((*got)[1], ff0);

  // Line feeds alone read the same.
  std::string lf = "v=0\n" + fp1 + "\n" + fp2;
  // The LF text ends without a line feed, which also exercises a last line read to the end of the
  // text.
  EXPECT_EQ(*SDPFingerprints(lf), *got);
}

TEST(SDPFingerprintsTest, Refusals) {
  struct Case {
    std::string sdp;
    const char* want;
  } cases[] = {
      {"v=0\r\ns=-\r\n", "geen fingerprint in de SDP"},
      {"", "geen fingerprint in de SDP"},
      {"a=fingerprint:sha-1 " + Pairs(20), "fingerprint is geen sha-256"},
      {"a=fingerprint:sha-256 " + Pairs(31), "sha-256-fingerprint heeft geen 32 bytes"},
      {"a=fingerprint:sha-256 " + Pairs(33), "sha-256-fingerprint heeft geen 32 bytes"},
      {"a=fingerprint:sha-256 " + Pairs(31) + ":A", "ongeldige fingerprint"},
      {"a=fingerprint:sha-256 " + Pairs(31) + ":GG", "ongeldige fingerprint"},
      {"a=fingerprint:sha-256 " + Pairs(32) + " extra", "ongeldige fingerprint"},
      {"a=fingerprint:sha-256", "fingerprint-regel zonder waarde"},
      {"A=fingerprint:sha-256 " + Pairs(32), "onverwachte regel met fingerprint"},
      {"a=x-FINGERPRINT-hint:1", "onverwachte regel met fingerprint"},
      {"a=fingerprint:sha-256 " + Pairs(32) + "\r\na=Fingerprint:sha-256 " + Pairs(32),
       "onverwachte regel met fingerprint"},
  };
  for (const auto& c : cases) {
    auto got = SDPFingerprints(c.sdp);
    ASSERT_FALSE(got.has_value()) << c.sdp;
    // Compares the full error text, so each input must fail at the intended check and not at an
    // earlier one.
    EXPECT_EQ(got.error().text(), c.want) << c.sdp;
  }
}

}  // namespace
}  // namespace orvanta::trust
