/*
 * Tests the answer helpers with table cases and boundary values: the scheme and host filter, the
 * four-URL cap and the 128-byte secret limit of IceServers, agreement between fingerprints in an
 * answer SDP, the console certificate check and the rounding of DurationText. Fp builds
 * fingerprint lines whose first byte each case can vary.
 */
#include "agent/session/answer.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace orvanta::agent {
namespace {

TEST(TurnHostAllowedTest, SchemesAndHosts) {
  // The mixed case in the allowed names shows that host matching ignores case in both directions.
  const std::vector<std::string> allowed{"turn.example.test", "Relay.Example.Test"};
  const std::vector<std::string> none;
  struct Case {
    std::string url;
    bool with_list, want;
  };
  // Where with_list is false the list is empty: any host passes, but the scheme and its case are
  // still checked.
  const Case cases[] = {
      {"turn:turn.example.test", true, true},
      {"turns:TURN.example.TEST:5349?transport=tcp", true, true},
      {"stun:relay.example.test:3478", true, true},
      {"turn:other.example.test:3478", true, false},
      {"TURN:turn.example.test", true, false},
      {"TURN:anything", false, false},
      {"http:turn.example.test", false, false},
      {"turn.example.test", false, false},
      {"turn:anything.at.all:1?x", false, true},
      {"turn:turn.example.test:34x8", true, false},
      {"turn:user@turn.example.test", true, false},
      {"turn:[::1]:3478", true, false},
      {"turn:", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TurnHostAllowed(c.url, c.with_list ? allowed : none), c.want) << c.url;
}

// The two refused URLs at the front take no slots, so the fifth allowed URL ("turn:ok.test:5") is
// the one the cap drops.
TEST(IceServersTest, TakesTheFirstFourAllowedURLs) {
  const std::vector<std::string> allowed{"ok.test"};
  protocol::TURN turn;
  turn.URLs = {"turn:bad1.test", "turn:bad2.test", "turn:ok.test:1", "turn:ok.test:2",
               "turns:ok.test:3", "stun:ok.test:4", "turn:ok.test:5"};
  turn.Username = "user";
  turn.Credential = "secret";
  std::optional<IceServer> s = IceServers(turn, allowed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->urls, (std::vector<std::string>{"turn:ok.test:1", "turn:ok.test:2", "turns:ok.test:3", "stun:ok.test:4"}));
  EXPECT_EQ(s->username, "user");
  EXPECT_EQ(s->credential, "secret");

  EXPECT_FALSE(IceServers(std::nullopt, allowed));
  // 129 bytes fails and 128 passes; an empty allowed list keeps the URL filter from being the
  // cause.
  turn.Credential = std::string(129, 'c');
  EXPECT_FALSE(IceServers(turn, {}));
  turn.Credential = std::string(128, 'c');
  turn.Username = std::string(129, 'u');
  EXPECT_FALSE(IceServers(turn, {}));
  turn.Username = "u";
  turn.URLs = {"turn:bad.test"};
  EXPECT_FALSE(IceServers(turn, allowed));
}

// Produces "sha-256 " followed by 32 colon-separated hex bytes, where byte 0 is first and byte i
// is i; buf holds two digits and the terminator.
std::string Fp(uint8_t first) {
  std::string s = "sha-256 ";
  char buf[4];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", i == 0 ? first : i);
    if (i) s += ":";
    s += buf;
  }
  return s;
}

TEST(OwnFingerprintTest, EveryFingerprintMustEqualTheFirst) {
  // The same fingerprint at session level and in the media section is accepted and gives 32 bytes
  // that start with 1.
  const std::string same = "v=0\r\na=fingerprint:" + Fp(1) + "\r\nm=video\r\na=fingerprint:" + Fp(1) + "\r\n";
  Result<Bytes> fp = OwnFingerprint(same);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(fp->size(), 32u);
  EXPECT_EQ((*fp)[0], 1);

  const std::string differ = "v=0\r\na=fingerprint:" + Fp(1) + "\r\nm=video\r\na=fingerprint:" + Fp(2) + "\r\n";
  EXPECT_EQ(OwnFingerprint(differ).error().text(), "eigen answer bevat verschillende fingerprints");
  EXPECT_TRUE(OwnFingerprint("v=0\r\n").error().text().starts_with("eigen fingerprint: "));
}

TEST(CheckConsoleCertTest, Cases) {
  const Bytes cert{1, 2, 3, 4};
  const crypto::Digest d = crypto::Sha256(crypto::ByteView(cert));
  const Bytes good(d.begin(), d.end());
  Bytes wrong = good;
  // Flipping the last bit keeps the length, so only the content compare can catch it.
  wrong[31] ^= 1;
  EXPECT_FALSE(CheckConsoleCert(cert, good));
  EXPECT_EQ(CheckConsoleCert({}, good)->Detail, "geen certificaat van de console");
  // A wrong value, a 31-byte prefix and an empty value all produce the same mismatch refusal.
  for (const Bytes& expected : {wrong, Bytes(good.begin(), good.begin() + 31), Bytes{}}) {
    std::optional<trust::Reject> r = CheckConsoleCert(cert, expected);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (trust::Reject{"C13", "fingerprint_mismatch", "certificaat van de console hoort niet bij console_fp"}));
  }
}

TEST(DurationTextTest, RoundsToSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(DurationText(milliseconds(400)), "0s");
  EXPECT_EQ(DurationText(seconds(45)), "45s");
  // 90.4 s rounds down to 90 s ("1m30s"), while 59.5 s rounds up to 60 s and moves into minutes.
  EXPECT_EQ(DurationText(milliseconds(90400)), "1m30s");
  EXPECT_EQ(DurationText(seconds(65)), "1m5s");
  EXPECT_EQ(DurationText(hours(2) + seconds(7)), "2h0m7s");
  EXPECT_EQ(DurationText(milliseconds(59500)), "1m0s");
}

}  // namespace
}  // namespace orvanta::agent
