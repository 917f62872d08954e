/*
 * Checks the message records against exact JSON text, both for records the agent writes and for
 * incoming records written back. It also decodes envelopes into records and checks the error texts
 * for missing, unknown, ill-typed or out-of-range members, and finally the value checks. Json, Env
 * and DecodeErr wrap encoding, envelope parsing and DecodeD so that each case fits in one
 * expression.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"

namespace orvanta::protocol {
namespace {

template <class T>
std::string Json(const T& v) {
  auto out = json::Encode(v);
  // On an encoding failure the check is marked failed and "" is returned, so the comparison that
  // follows fails too instead of reading an empty result.
  EXPECT_TRUE(out.has_value());
  return out ? *out : "";
}

Result<Envelope> Env(std::string_view type, std::string_view d) {
  // Splices d into the envelope unquoted, so d must itself be JSON: Env("end", "{}") parses
  // {"t":"end","d":{}}.
  return ParseEnvelope(R"({"t":")" + std::string(type) + R"(","d":)" + std::string(d) + "}");
}

template <class T>
std::string DecodeErr(std::string_view type, std::string_view d) {
  auto env = Env(type, d);
  // The prefix keeps envelope failures apart from DecodeD failures in the compared text.
  if (!env) return "envelope: " + env.error().text();
  T rec;
  // An empty text means success, which is why the nonce_req case with "{}" expects "".
  return DecodeD(*env, rec).text();
}

TEST(Messages, OutgoingBytes) {
  // Aggregate order follows member order: Kind, AgentKey, Build, OS, Host, User, Link,
  // BundleSerial, Roots.
  Hello h{"attended", {1, 2, 3}, "1.2.3", "Windows 10.0.19045", "PC-1", "jan", "", 0, {"root-1"}};
  EXPECT_EQ(Json(h),
            R"({"kind":"attended","agent_key":"AQID","build":"1.2.3","os":"Windows 10.0.19045","host":"PC-1",)"
            R"("user":"jan","bundle_serial":0,"roots":["root-1"]})");
  h.Kind = "host";
  h.Link = "abc";
  h.Roots.clear();
  h.AgentKey.clear();
  EXPECT_EQ(Json(h), R"({"kind":"host","agent_key":"","build":"1.2.3","os":"Windows 10.0.19045","host":"PC-1",)"
                     R"("user":"jan","link":"abc","bundle_serial":0})");

  EXPECT_EQ(Json(HostProof{{0xff}}), R"({"sig":"_w"})");
  // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 characters with no padding.
  EXPECT_EQ(Json(NonceMsg{Bytes(32, 0)}), R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  EXPECT_EQ(Json(NonceReq{}), "{}");
  EXPECT_EQ(Json(Reject{"busy"}), R"({"reason":"busy"})");
  EXPECT_EQ(Json(AnswerMsg{"v=0\r\n", {1}, {2}}), R"({"sdp":"v=0\r\n","answer_b64":"AQ","answer_sig":"Ag"})");
  EXPECT_EQ(Json(Renegotiate{"v=0"}), R"({"sdp":"v=0"})");
  EXPECT_EQ(Json(End{"sessie beëindigd"}), R"({"reason":"sessie beëindigd"})");
  EXPECT_EQ(Json(Resume{Bytes(16, 1), Bytes(32, 2)}),
            R"({"sid":"AQEBAQEBAQEBAQEBAQEBAQ","token":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI"})");

  ICE ice{{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(Json(ice), R"({"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"}})");
  // Set-but-empty values still appear, which separates nullopt from "" and 0.
  ice.Candidate.SDPMid = "";
  ice.Candidate.SDPMLineIndex = 0;
  ice.Candidate.UsernameFragment = "uf";
  EXPECT_EQ(Json(ice), R"({"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host",)"
                       R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":"uf"}})");
}

TEST(Messages, IncomingRecordsWrittenBack) {
  Welcome w{"123456", 30, BundleEnvelope{"root-1", {'{', '}'}, {1}}};
  EXPECT_EQ(Json(w), R"({"check_code":"123456","queue_ttl":30,"bundle":{"root_key_id":"root-1","bundle_b64":"e30","sig":"AQ"}})");
  // A default Welcome drops the empty check_code and the absent bundle but keeps queue_ttl at 0.
  EXPECT_EQ(Json(Welcome{}), R"({"queue_ttl":0})");
  EXPECT_EQ(Json(protocol::Error{"busy", "Bezet"}), R"({"code":"busy","message":"Bezet"})");
  EXPECT_EQ(Json(HostChallenge{{0, 1}}), R"({"challenge":"AAE"})");
  Offer o;
  o.DescriptorB64 = {1};
  o.Proof.text = R"({"type":"webauthn"})";
  o.SDP = "v=0";
  // The raw text "null" is not empty, so kOmitEmpty keeps it and it is written as null.
  o.Chain.text = "null";
  o.TURN = TURN{{"turn:a", "turns:b"}, "u", "c"};
  o.Resume = {2};
  EXPECT_EQ(Json(o), R"({"descriptor_b64":"AQ","proof":{"type":"webauthn"},"sdp":"v=0","chain":null,)"
                     R"("turn":{"urls":["turn:a","turns:b"],"username":"u","credential":"c"},"resume":"Ag"})");
  // TURN has no omit flags, so every member appears even when empty.
  EXPECT_EQ(Json(TURN{}), R"({"urls":[],"username":"","credential":""})");
}

TEST(Messages, IncomingRecords) {
  auto env = Env("offer", R"({"descriptor_b64":"AQ","proof":{"type":"webauthn"},"sdp":"v=0",)"
                          R"("chain":[],"turn":{"urls":["turn:10.0.0.1"],"username":"u","credential":"c"},)"
                          R"("resume":"AA"})");
  ASSERT_TRUE(env.has_value());
  Offer o;
  // DecodeD yields an Error that tests false on success, so ASSERT_FALSE asserts that decoding
  // worked.
  ASSERT_FALSE(DecodeD(*env, o));
  EXPECT_EQ(o.DescriptorB64, Bytes{1});
  EXPECT_EQ(o.Proof.text, R"({"type":"webauthn"})");
  EXPECT_EQ(o.Chain.text, "[]");
  ASSERT_TRUE(o.TURN.has_value());
  EXPECT_EQ(o.TURN->URLs, std::vector<std::string>{"turn:10.0.0.1"});
  EXPECT_EQ(o.Resume, Bytes{0});

  Offer bare;
  auto minimal = Env("offer", R"({"descriptor_b64":"AQ","proof":{},"sdp":"v=0"})");
  ASSERT_FALSE(DecodeD(*minimal, bare));
  // An absent chain leaves the raw text empty, which is what kOmitEmpty tests on output.
  EXPECT_TRUE(bare.Chain.empty());
  EXPECT_FALSE(bare.TURN.has_value());
  EXPECT_TRUE(bare.Resume.empty());
  // Re-encoding leaves out what was absent.
  EXPECT_EQ(Json(bare), R"({"descriptor_b64":"AQ","proof":{},"sdp":"v=0"})");

  Welcome w;
  auto welcome = Env("welcome", R"({"check_code":"123456","queue_ttl":30,)"
                                R"("bundle":{"root_key_id":"root-1","bundle_b64":"e30","sig":"AA"}})");
  ASSERT_FALSE(DecodeD(*welcome, w));
  EXPECT_EQ(w.QueueTTL, 30);
  ASSERT_TRUE(w.Bundle.has_value());
  EXPECT_EQ(w.Bundle->BundleB64, Bytes({'{', '}'}));

  ICE ice;
  auto cand = Env("ice", R"({"candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})");
  ASSERT_FALSE(DecodeD(*cand, ice));
  EXPECT_EQ(ice.Candidate.SDPMid, "0");
  EXPECT_EQ(ice.Candidate.SDPMLineIndex, 0);
  // A JSON null for an optional member leaves it nullopt.
  EXPECT_FALSE(ice.Candidate.UsernameFragment.has_value());
}

TEST(Messages, RequiredAndUnknownMembers) {
  // Byte offsets count from 0 within the d text: in {"queue_ttl":1.5} the number starts at byte
  // 13, and in the ice case 65536 starts at byte 46.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {DecodeErr<NonceReq>("nonce_req", R"({"a":1})"), "nonce_req: ongeldige JSON: onbekend veld \"a\" op byte 1"},
      {DecodeErr<NonceReq>("nonce_req", "{}"), ""},
      {DecodeErr<Welcome>("welcome", R"({"check_code":"123456"})"), R"(welcome: verplicht veld "queue_ttl" ontbreekt)"},
      {DecodeErr<Welcome>("welcome", R"({"queue_ttl":1.5})"), "welcome: ongeldige JSON: getal 1.5 is geen geheel getal op byte 13"},
      {DecodeErr<Welcome>("welcome", R"({"queue_ttl":1,"bundle":{"root_key_id":"r","x":1}})"),
       "welcome: ongeldige JSON: onbekend veld \"x\" op byte 43"},
      {DecodeErr<Offer>("offer", R"({"descriptor_b64":"AQ","sdp":"v=0"})"), R"(offer: verplicht veld "proof" ontbreekt)"},
      {DecodeErr<Offer>("offer", R"({"descriptor_b64":"AQ","proof":null,"sdp":"v=0","turn":{"urls":"x"}})"),
       "offer: ongeldige JSON: verwacht een JSON-lijst op byte 63"},
      {DecodeErr<protocol::Error>("error", R"({"code":"x"})"), R"(error: verplicht veld "message" ontbreekt)"},
      {DecodeErr<HostChallenge>("host_challenge", "{}"), R"(host_challenge: verplicht veld "challenge" ontbreekt)"},
      {DecodeErr<Renegotiate>("reoffer", R"({"SDP":"x"})"), R"(reoffer: verplicht veld "sdp" ontbreekt)"},
      {DecodeErr<ICE>("ice", R"({"candidate":{"candidate":"c","sdpMLineIndex":65536}})"),
       "ice: ongeldige JSON: getal 65536 valt buiten het bereik op byte 46"},
      {DecodeErr<End>("end", "{}"), R"(end: verplicht veld "reason" ontbreekt)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Messages, ValueChecks) {
  EXPECT_TRUE(ValidCheckCode("012345"));
  // The full-width digits are multi-byte in UTF-8, so they fail on length and on the '0' to '9'
  // range.
  for (const char* bad : {"", "12345", "1234567", "12345a", "１２３４５６"}) EXPECT_FALSE(ValidCheckCode(bad)) << bad;

  // Both bounds are inclusive: 1 byte and exactly kMaxSDP bytes pass, while 0 bytes and kMaxSDP +
  // 1 bytes fail.
  EXPECT_FALSE(Renegotiate{"v"}.Validate());
  EXPECT_FALSE(Renegotiate{std::string(kMaxSDP, 'a')}.Validate());
  EXPECT_EQ(Renegotiate{""}.Validate().text(), "reoffer ongeldig");
  EXPECT_EQ(Renegotiate{std::string(kMaxSDP + 1, 'a')}.Validate().text(), "reoffer ongeldig");
}

}  // namespace
}  // namespace orvanta::protocol
