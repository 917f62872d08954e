// The descriptor, approval, chain and proof parsers.

#include <gtest/gtest.h>

#include <functional>

#include "base/base64url.h"
#include "trust/approval.h"
#include "trust/descriptor.h"
#include "trust/proof.h"
#include "trust/testkit.h"

namespace orvanta::trust {
namespace {

using testkit::ApprovalSpec;
using testkit::DescriptorSpec;
using testkit::Passkey;

// Created once and shared by every test in this file, so IDs and keys agree between specs and
// proofs.
const Passkey& Laptop() {
  static const Passkey k = Passkey::Generate(ToBytes("laptop"));
  return k;
}

// The rp id and origin that VerifyWebAuthnTest also puts into its bundle, so the proofs pass those
// checks.
testkit::AssertionOptions XTest() {
  testkit::AssertionOptions o;
  o.rp_id = "x.test";
  o.origin = "https://x.test";
  return o;
}

// A descriptor that passes every rule; each case below changes one field of it.
DescriptorSpec GoodDescriptor() {
  DescriptorSpec d;
  d.agent_key = Laptop().SPKI();
  d.op = "anna";
  d.credential_id = ToBytes("cred");
  d.agent_nonce = Bytes(32, 9);
  d.fp_value = Bytes(32, 3);
  return d;
}

// Runs each case against ParseDescriptor and compares the exact error text.
TEST(ParseDescriptorTest, Rules) {
  ASSERT_TRUE(ParseDescriptor(GoodDescriptor().Json()).has_value());
  struct Case {
    const char* name;
    std::function<void(DescriptorSpec&)> change;
    // A null value means the changed descriptor must be accepted; otherwise this is the exact
    // error text expected.
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"device id instead of key",
       [](DescriptorSpec& d) {
         d.agent_key.clear();
         // A 22-character unpadded base64url device ID that decodes to 16 bytes, which the parser
         // accepts.
         d.device_id = "AAECAwQFBgcICQoLDA0ODw";
       },
       nullptr},
      {"created far in the past", [](DescriptorSpec& d) { d.created = "1971-01-01T00:00:00Z"; }, nullptr},
      {"wrong type", [](DescriptorSpec& d) { d.type = "orvanta.bundle"; }, "type of v klopt niet"},
      {"session id of 15", [](DescriptorSpec& d) { d.session_id.pop_back(); }, "session_id moet 16 bytes zijn"},
      {"mode with a capital", [](DescriptorSpec& d) { d.mode = "Attended"; }, "mode onbekend"},
      {"both targets", [](DescriptorSpec& d) { d.device_id = "AAECAwQFBgcICQoLDA0ODw"; },
       "target moet precies één van agent_key en device_id bevatten"},
      {"empty target", [](DescriptorSpec& d) { d.agent_key.clear(); },
       "target moet precies één van agent_key en device_id bevatten"},
      {"agent key of 513", [](DescriptorSpec& d) { d.agent_key.assign(513, 1); }, "agent_key te lang"},
      {"device id with unused bits set",
       [](DescriptorSpec& d) {
         d.agent_key.clear();
         // Differs from the accepted ID only in its last character, which sets bits past the 16
         // bytes; the strict decoder refuses it.
         d.device_id = "AAECAwQFBgcICQoLDA0ODx";
       },
       "device_id ongeldig"},
      {"device id in the standard alphabet",
       [](DescriptorSpec& d) {
         d.agent_key.clear();
         // A character from the standard base64 alphabet, which the base64url decoder refuses.
         d.device_id = "AAECAwQFBgcICQoLDA0O+w";
       },
       "device_id ongeldig"},
      {"device id of 21 characters",
       [](DescriptorSpec& d) {
         d.agent_key.clear();
         // One character short, so it cannot decode to 16 bytes.
         d.device_id = "AAECAwQFBgcICQoLDA0OD";
       },
       "device_id ongeldig"},
      {"operator with upper case", [](DescriptorSpec& d) { d.op = "Anna"; }, "operator ongeldig"},
      {"no credential id", [](DescriptorSpec& d) { d.credential_id.clear(); }, "credential_id ongeldig"},
      {"nonce of 31", [](DescriptorSpec& d) { d.agent_nonce.pop_back(); }, "agent_nonce moet 32 bytes zijn"},
      {"fingerprint alg in capitals", [](DescriptorSpec& d) { d.fp_alg = "SHA-256"; },
       "fingerprint is geen sha-256 van 32 bytes"},
      {"fingerprint of 20", [](DescriptorSpec& d) { d.fp_value.resize(20); },
       "fingerprint is geen sha-256 van 32 bytes"},
      {"created without Z", [](DescriptorSpec& d) { d.created = "2023-11-14T22:13:00"; },
       "created is geen RFC 3339-tijd in UTC"},
  };
  // Each case starts again from a fresh good descriptor.
  for (const auto& c : cases) {
    DescriptorSpec d = GoodDescriptor();
    c.change(d);
    auto got = ParseDescriptor(d.Json());
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }

  std::string text = GoodDescriptor().Json();
  std::string padded = text;
  // Padded with spaces to exactly 4096 bytes. It is accepted, so the limit is inclusive and
  // trailing whitespace does not break the JSON.
  padded.resize(4096, ' ');
  EXPECT_TRUE(ParseDescriptor(padded).has_value());
  // At 4097 bytes the size check refuses it before decoding.
  padded.push_back(' ');
  EXPECT_EQ(ParseDescriptor(padded).error().text(), "descriptor te groot");
  // Cuts the text at the created key and closes the object. This relies on created being the last
  // field that Json writes.
  std::string no_created = text.substr(0, text.find(",\"created\"")) + "}";
  EXPECT_EQ(ParseDescriptor(no_created).error().text(), "verplicht veld \"created\" ontbreekt");
}

// An approval of the laptop passkey; the fields not set here keep ApprovalSpec's defaults.
ApprovalSpec GoodApproval() {
  ApprovalSpec a;
  a.op = "anna";
  a.credential_id = Laptop().ID();
  a.spki = Laptop().SPKI();
  return a;
}

TEST(ParseApprovalTest, Rules) {
  auto good = ParseApproval(GoodApproval().Json());
  ASSERT_TRUE(good.has_value()) << good.error().text();
  // An approval that does not grant unattended parses with it false.
  EXPECT_FALSE(good->Unattended);
  struct Case {
    const char* name;
    std::function<void(ApprovalSpec&)> change;
    const char* want;
  } cases[] = {
      {"wrong version", [](ApprovalSpec& a) { a.v = 0; }, "type of v klopt niet"},
      {"epoch 0", [](ApprovalSpec& a) { a.epoch = 0; }, "epoch ongeldig"},
      {"epoch too large", [](ApprovalSpec& a) { a.epoch = (uint64_t{1} << 30) + 1; }, "epoch ongeldig"},
      {"operator ongeldig", [](ApprovalSpec& a) { a.op = "-anna"; }, "operator ongeldig"},
      {"no credential id", [](ApprovalSpec& a) { a.credential_id.clear(); }, "credential.id ongeldig"},
      {"other alg", [](ApprovalSpec& a) { a.alg = "RS256"; }, "credential.alg is \"RS256\""},
      {"key not a key", [](ApprovalSpec& a) { a.spki = Bytes(91, 0x30); }, "credential.spki: SPKI is niet te parseren"},
      {"label with bidi control", [](ApprovalSpec& a) { a.label = "Lap\u200Ftop"; }, "credential.label ongeldig"},
      {"issued not a time", [](ApprovalSpec& a) { a.issued = "gisteren"; }, "issued is geen RFC 3339-tijd in UTC"},
      {"expires not a time", [](ApprovalSpec& a) { a.expires = ""; }, "expires is geen RFC 3339-tijd in UTC"},
      {"expires before issued", [](ApprovalSpec& a) { a.expires = "2023-10-01T00:00:00Z"; },
       "expires ligt niet na issued"},
      {"more than 180 days", [](ApprovalSpec& a) { a.expires = "2024-04-29T00:00:01Z"; },
       "goedkeuring is langer dan 180 dagen geldig"},
  };
  for (const auto& c : cases) {
    ApprovalSpec a = GoodApproval();
    c.change(a);
    auto got = ParseApproval(a.Json());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }

  std::string text = GoodApproval().Json();
  std::string no_approver = text;
  // Removes the 17 characters of "approver":false, (10 for the quoted key, 1 colon, 5 for false, 1
  // comma). This relies on the field being present and not last.
  no_approver.erase(no_approver.find("\"approver\":false,"), 17);
  EXPECT_EQ(ParseApproval(no_approver).error().text(), "verplicht veld \"approver\" ontbreekt");
  // An empty approval and one of 2049 bytes give the same message.
  EXPECT_EQ(ParseApproval("").error().text(), "goedkeuring ontbreekt of is te groot");
  text.resize(2049, ' ');
  EXPECT_EQ(ParseApproval(text).error().text(), "goedkeuring ontbreekt of is te groot");
}

TEST(ParseChainTest, Rules) {
  const std::string link = R"({"approval_b64":"e30","proof":{"type":"webauthn-es256"}})";
  // Builds a JSON array of n copies of link.
  auto repeat = [&](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + link;
    return out + "]";
  };
  EXPECT_EQ(ParseChain(repeat(3))->size(), 3u);
  // ParseChain keeps the proof as raw JSON text and leaves judging it to the proof parser.
  auto with_null = ParseChain(R"([{"approval_b64":"e30","proof":null}])");
  ASSERT_TRUE(with_null.has_value()) << "a proof that is not an object is left to the proof parser";
  EXPECT_EQ(with_null->at(0).Proof.text, "null");

  struct Case {
    std::string chain;
    std::string want;
  } cases[] = {
      {repeat(4), "keten moet 1 tot 3 schakels hebben"},
      {"[]", "keten moet 1 tot 3 schakels hebben"},
      {"{}", "verwacht een JSON-lijst"},
      {"[" + link + R"(,{"approval_b64":"e30"}])", "schakel 2: proof ontbreekt of is te groot"},
      {R"([{"proof":{}}])", "schakel 1: approval_b64 ontbreekt of is te groot"},
      {R"([{"approval_b64":")" + EncodeB64(std::string(2049, 'x')) + R"(","proof":{}}])",
       "schakel 1: approval_b64 ontbreekt of is te groot"},
      {R"([{"approval_b64":"e30","proof":")" + std::string(8191, 'p') + R"("}])",
       "schakel 1: proof ontbreekt of is te groot"},
  };
  for (const auto& c : cases) {
    auto got = ParseChain(c.chain);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // An unknown key makes strict decoding fail.
  EXPECT_TRUE(ParseChain(R"([{"approval_b64":"e30","proof":{},"x":1}])").error().text().starts_with("ongeldige JSON"));
}

TEST(ParseProofTest, TypeAndShape) {
  // parseProof only checks the type and shape, so a proof over an empty digest passes here.
  const std::string good = testkit::MakeProof(Laptop(), testkit::Digest{}, XTest());
  auto ok = parseProof(good);
  ASSERT_FALSE(ok.reject) << ok.reject->Detail;
  EXPECT_EQ(ok.value.typ, "webauthn-es256");
  EXPECT_EQ(ok.value.credID, Laptop().ID());

  std::string extra = good;
  // Puts an unknown key right after the opening brace.
  extra.insert(1, "\"x\":1,");
  // authenticator_data of only 36 bytes is refused as incomplete.
  std::string short_auth = R"({"type":"webauthn-es256","credential_id":"AQ","authenticator_data":")" +
                           EncodeB64(Bytes(36, 0)) + R"(","client_data_json":"e30","signature":"AQ"})";
  struct Case {
    std::string proof;
    std::string want;
  } cases[] = {
      {std::string(8193, ' '), "bewijs: bewijs heeft een ongeldige lengte"},
      {"", "bewijs: bewijs heeft een ongeldige lengte"},
      {R"({"type":"a","type":"a"})", "bewijs: dubbele sleutel \"type\""},
      {R"({"type":1})", "bewijs: bewijs is geen JSON-object"},
      {R"({"kind":"webauthn-es256"})", "bewijstype \"\" is in deze build niet toegestaan"},
      {R"({"TYPE":"hmac"})", "bewijstype \"hmac\" is in deze build niet toegestaan"},
      {R"({"type":"hmac"} trailing)", "bewijstype \"hmac\" is in deze build niet toegestaan"},
      {short_auth, "bewijs van type \"webauthn-es256\" is ongeldig: bewijs onvolledig"},
  };
  for (const auto& c : cases) {
    auto got = parseProof(c.proof);
    ASSERT_TRUE(got.reject) << c.want;
    EXPECT_EQ(got.reject->Check, "C3");
    EXPECT_EQ(got.reject->Reason, "proof_type");
    EXPECT_EQ(got.reject->Detail, c.want);
  }
  // The extra key passes the type check and is refused only by the webauthn-es256 parser's strict
  // JSON.
  auto got = parseProof(extra);
  ASSERT_TRUE(got.reject);
  EXPECT_TRUE(got.reject->Detail.starts_with("bewijs van type \"webauthn-es256\" is ongeldig: ongeldige JSON: "))
      << got.reject->Detail;
}

// Checks that the signature is verified before the client data is read, and which flag and
// encoding variants pass.
TEST(VerifyWebAuthnTest, SignatureComesFirstAndFlagsAreMasked) {
  Bundle bundle;
  bundle.RPID = "x.test";
  bundle.Origins = {"https://x.test"};
  // A challenge whose first three bytes are set and whose remaining bytes are zero.
  const testkit::Digest challenge{1, 2, 3};
  auto key = crypto::ParseP256SPKI(Laptop().SPKI());
  auto verify = [&](const testkit::AssertionOptions& o) {
    auto p = ParseWebAuthnES256Proof(testkit::MakeProof(Laptop(), challenge, o));
    return verifyWebAuthnES256(*key, bundle, *p, challenge);
  };
  testkit::AssertionOptions o = XTest();
  EXPECT_FALSE(verify(o));
  // Flags with more bits set than the default are still accepted.
  o.flags = 0x45;
  EXPECT_FALSE(verify(o)) << "extra flag bits do not matter";
  o.cross_origin = false;
  EXPECT_FALSE(verify(o)) << "crossOrigin false is fine";

  // A wrong signature is reported as such even when the client data is not JSON.
  auto bad = o;
  // Client data that is not JSON. With a corrupt signature the signature error (C5e) is reported
  // first; with a good signature the JSON error is reported.
  bad.client_data = "not json";
  bad.corrupt_signature = true;
  EXPECT_EQ(verify(bad)->Check, "C5e");
  bad.corrupt_signature = false;
  EXPECT_TRUE(verify(bad)->Detail.starts_with("client_data_json: ongeldige JSON")) << verify(bad)->Detail;

  auto padded = o;
  // A padded challenge does not match the unpadded base64url encoding, so it fails C5b.
  padded.challenge = EncodeB64(challenge) + "=";
  EXPECT_EQ(verify(padded)->Check, "C5b");
  auto trailing = o;
  // Text after the JSON object makes the client data invalid.
  trailing.client_data = R"({"type":"webauthn.get","challenge":")" + EncodeB64(challenge) + R"(","origin":"https://x.test"} x)";
  EXPECT_EQ(verify(trailing)->Detail, "client_data_json is geen JSON");
}

}  // namespace
}  // namespace orvanta::trust
