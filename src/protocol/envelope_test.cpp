/*
 * Tests envelope parsing, payload decoding and marshalling. It covers the refusal text for each
 * malformed envelope, what an accepted one keeps, and the type prefix DecodeD adds. It also covers
 * the UTF-8 check on hand-built payloads and the size limit on output.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64url.h"
#include "protocol/messages.h"

namespace orvanta::protocol {
namespace {

// Sixteen bytes of 7 as the base64url text a valid "sid" carries.
const std::string kSid16 = EncodeB64(Bytes(16, 7));

// A valid envelope padded with blanks to exactly `size` bytes.
std::string Padded(size_t size) {
  std::string m = R"({"t":"x","d":{}})";
  // Blanks go before the closing brace, so the result stays valid JSON. The 16-byte base text
  // means size must be at least 16.
  m.insert(m.size() - 1, size - m.size(), ' ');
  return m;
}

// Error texts give byte offsets from the start of the message. A present null or empty "sid" fails
// the length check, and a padded base64 text is refused.
TEST(ParseEnvelope, Refusals) {
  struct Case {
    std::string msg;
    std::string want;
  } cases[] = {
      {Padded(65537), "bericht te groot"},
      {"{" + std::string(65536, ' '), "bericht te groot"},  // refused before it is parsed
      {R"({"t":"x","d":{},"x":1})", "ongeldige JSON: onbekend veld \"x\" op byte 16"},
      {R"({"t":"x"})", R"(verplicht veld "d" ontbreekt)"},
      {R"({"d":{}})", R"(verplicht veld "t" ontbreekt)"},
      {R"({"t":"","d":{}})", "t ontbreekt"},
      {R"({"t":null,"d":{}})", "t ontbreekt"},
      {R"({"t":"x","sid":"","d":{}})", "sid moet 16 bytes zijn"},
      {R"({"t":"x","sid":null,"d":{}})", "sid moet 16 bytes zijn"},
      {R"({"t":"x","sid":")" + EncodeB64(Bytes(15, 1)) + R"(","d":{}})", "sid moet 16 bytes zijn"},
      {R"({"t":"x","sid":")" + EncodeB64(Bytes(17, 1)) + R"(","d":{}})", "sid moet 16 bytes zijn"},
      {R"({"t":"x","sid":5,"d":{}})", "ongeldige JSON: binair veld is geen string"},
      {R"({"t":"x","sid":"AAAAAAAAAAAAAAAAAAAAAA==","d":{}})",
       "ongeldige JSON: binair veld is geen geldige base64url zonder opvulling"},
      {R"({"t":"x","d":{"a":1,"a":2}})", R"(dubbele sleutel "a")"},
      {R"({"t":"x","d":{},"t":"y"})", R"(dubbele sleutel "t")"},
      {R"({"t":1,"d":{}})", "ongeldige JSON: verwacht een string op byte 5"},
      {"[]", "verwacht een JSON-object"},
  };
  for (const Case& c : cases) {
    auto env = ParseEnvelope(c.msg);
    // Only the first 80 characters are logged, since some messages are 64 KiB long.
    ASSERT_FALSE(env.has_value()) << c.msg.substr(0, 80);
    EXPECT_EQ(env.error().text(), c.want) << c.msg.substr(0, 80);
  }
}

TEST(ParseEnvelope, Accepts) {
  // Exactly 65536 bytes is accepted.
  auto at_limit = ParseEnvelope(Padded(65536));
  ASSERT_TRUE(at_limit.has_value());

  auto env = ParseEnvelope(R"({"t":"offer","sid":")" + kSid16 + R"(","d":{"sdp" : "v=0"}})");
  ASSERT_TRUE(env.has_value()) << env.error().text();
  EXPECT_EQ(env->T, "offer");
  EXPECT_EQ(env->Sid, Bytes(16, 7));
  // The payload text is kept verbatim, blanks included.
  EXPECT_EQ(env->D.text, R"({"sdp" : "v=0"})");

  // Member order does not matter, and without "sid" Sid stays empty.
  auto no_sid = ParseEnvelope(R"({"d":[1],"t":"x"})");
  ASSERT_TRUE(no_sid.has_value());
  EXPECT_TRUE(no_sid->Sid.empty());
  EXPECT_EQ(no_sid->D.text, "[1]");  // the payload is not looked at here
}

TEST(DecodeD, PrefixesTheType) {
  auto env = ParseEnvelope(R"({"t":"offer","d":{"descriptor_b64":"","proof":{}}})");
  ASSERT_TRUE(env.has_value());
  Offer o;
  // DecodeD without a list uses Offer's own required members, and the error is prefixed with the
  // type.
  EXPECT_EQ(DecodeD(*env, o).text(), R"(offer: verplicht veld "sdp" ontbreekt)");

  // Arrays, strings, numbers and null all pass ParseEnvelope but are refused once decoded into a
  // record.
  for (const char* d : {"[]", "\"x\"", "1", "null"}) {
    auto e = ParseEnvelope(std::string(R"({"t":"end","d":)") + d + "}");
    ASSERT_TRUE(e.has_value()) << d;
    End end;
    EXPECT_EQ(DecodeD(*e, end).text(), "end: verwacht een JSON-object") << d;
  }
  // The wrapped cause stays reachable.
  auto bad = ParseEnvelope(R"({"t":"ice","d":{"candidate":{"candidate":"c","x":1}}})");
  ASSERT_TRUE(bad.has_value());
  ICE ice;
  orvanta::Error err = DecodeD(*bad, ice);
  EXPECT_EQ(err.text(), "ice: ongeldige JSON: onbekend veld \"x\" op byte 30");
  EXPECT_EQ(err.cause().text(), "ongeldige JSON: onbekend veld \"x\" op byte 30");
}

TEST(DecodeD, AParsedPayloadIsNotTestedForUtf8AgainAHandMadeOneIs) {
  auto env = ParseEnvelope("{\"t\":\"end\",\"d\":{\"reason\":\"caf\xc3\xa9\"}}");
  ASSERT_TRUE(env.has_value());
  // checked is set by ParseEnvelope, so DecodeD skips a second UTF-8 check of that payload.
  EXPECT_TRUE(env->D.checked);
  End end;
  ASSERT_FALSE(DecodeD(*env, end));
  EXPECT_EQ(end.Reason, "caf\xc3\xa9");
  // Only the envelope's own decoding vouches for the payload's text.
  Envelope made;
  made.T = "end";
  made.D.text = "{\"reason\":\"\xff\"}";
  EXPECT_EQ(DecodeD(made, end).text(), "end: geen geldige UTF-8");
  // DecodeValue into a RawValue leaves checked false, so a later DecodeD would check UTF-8 again.
  json::RawValue raw;
  ASSERT_FALSE(json::DecodeValue(R"({"reason":"x"})", raw));
  EXPECT_FALSE(raw.checked);
}

TEST(Marshal, EnvelopeBytes) {
  End end{std::string(kSessionEnded)};
  auto with_sid = Marshal("end", Bytes(16, 7), end);
  ASSERT_TRUE(with_sid.has_value());
  // An empty sid is omitted from the output; a 16-byte one is written as base64url text.
  EXPECT_EQ(*with_sid, R"({"t":"end","sid":"BwcHBwcHBwcHBwcHBwcHBw","d":{"reason":"sessie beëindigd"}})");
  auto without = Marshal("end", Bytes{}, end);
  EXPECT_EQ(*without, R"({"t":"end","d":{"reason":"sessie beëindigd"}})");
}

TEST(Marshal, SizeLimit) {
  // "d" holds one text; the envelope around it adds a fixed number of bytes.
  const std::string frame = *Marshal("big", Bytes{}, End{""});
  // overhead is the size of the envelope whose only text is empty. Each 'a' adds exactly one byte,
  // so total - overhead letters give an envelope of exactly total bytes.
  const size_t overhead = frame.size();
  auto of_size = [&](size_t total) { return Marshal("big", Bytes{}, End{std::string(total - overhead, 'a')}); };
  auto ok = of_size(65536);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 65536u);
  // An envelope at the limit produced by Marshal is also accepted by ParseEnvelope.
  EXPECT_TRUE(ParseEnvelope(*ok).has_value());
  auto big = of_size(65537);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "bericht big te groot");
}

}  // namespace
}  // namespace orvanta::protocol
