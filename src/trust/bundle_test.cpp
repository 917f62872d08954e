/*
 * Tests the bundle and envelope parsers by building JSON from testkit specs, changing one thing
 * per case from a good base, and checking either that parsing succeeds or the exact first error
 * text. Because validate stops at the first failure, each refusal case breaks one rule and its
 * wanted text depends on the order of checks. OpenSSL re-encodes a test key with a compressed
 * point to exercise the key-encoding check.
 */
#include "trust/bundle.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "trust/testkit.h"

namespace orvanta::trust {
namespace {

using testkit::BundleSpec;
using testkit::CredentialSpec;
using testkit::OperatorSpec;
using testkit::Passkey;

// Four passkeys are made once in a function-local static and shared by every test; their ids are
// the single bytes 'a' to 'd', and at() throws for an index outside 0..3.
const Passkey& Key(int i) {
  static const std::vector<Passkey> keys = [] {
    std::vector<Passkey> k;
    for (int n = 0; n < 4; ++n) k.push_back(Passkey::Generate(Bytes{static_cast<uint8_t>('a' + n)}));
    return k;
  }();
  return keys.at(i);
}

// Each operator gets one credential whose id and key both come from Key(key), so two operators
// given the same index collide on credential id.
OperatorSpec Op(std::string id, int key) {
  return OperatorSpec{id, "Anna de Vries", "Helpdesk", {CredentialSpec{Key(key).ID(), "ES256", Key(key).SPKI(), "Sleutel"}}};
}

// Two operators with distinct keys and one 32-byte Ed25519 release key, which the "as made" case
// shows is accepted; dates and other fields keep BundleSpec's defaults.
BundleSpec Good() {
  BundleSpec b;
  b.operators = {Op("anna", 0), Op("bert", 1)};
  b.release_keys = {testkit::ReleaseKeySpec{"r1", "Ed25519", Bytes(32, 1)}};
  return b;
}

// The same P-256 key written with a compressed point.
Bytes CompressedSPKI(const Passkey& key) {
  // d2i_PUBKEY advances the pointer it is given, so a copy is passed; i2d_PUBKEY is called once
  // with nullptr to learn the length and again to write into out.
  const unsigned char* p = key.SPKI().data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(key.SPKI().size()));
  EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
  Bytes out(static_cast<size_t>(i2d_PUBKEY(k, nullptr)));
  unsigned char* o = out.data();
  i2d_PUBKEY(k, &o);
  EVP_PKEY_free(k);
  return out;
}

// Each case sits exactly on an accepted limit: 180 days from 2023-11-01 reaches 2024-04-29
// (30+31+31+29+31+28), port 99999 has the allowed digit shape, eight repeated origins, epoch 2^30,
// and an issued time half a second past midnight.
TEST(ParseBundleTest, AcceptsTheEdgesOfEveryRule) {
  struct Case {
    const char* name;
    std::function<void(BundleSpec&)> change;
  } cases[] = {
      {"as made", [](BundleSpec&) {}},
      {"exactly 180 days", [](BundleSpec& b) { b.expires = "2024-04-29T00:00:00Z"; }},
      {"origin with port 8443 and port 99999",
       [](BundleSpec& b) { b.origins = {"https://console.example.test:8443", "https://a.b:99999"}; }},
      {"eight origins", [](BundleSpec& b) { b.origins.assign(8, "https://x.example"); }},
      {"no operators", [](BundleSpec& b) { b.operators.clear(); }},
      {"no release keys", [](BundleSpec& b) { b.release_keys.clear(); }},
      {"largest approval epoch", [](BundleSpec& b) { b.approval_epoch = uint64_t{1} << 30; }},
      {"fractional seconds", [](BundleSpec& b) { b.issued = "2023-11-01T00:00:00.5Z"; }},
  };
  for (const auto& c : cases) {
    BundleSpec b = Good();
    c.change(b);
    // gtest evaluates the streamed message only when the check fails, so error() is read only on a
    // failed parse.
    auto got = ParseBundle(b.Json());
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
  }
  // The default spec dates must come back in IssuedAt and ExpiresAt, which validate fills.
  auto got = ParseBundle(Good().Json());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(FormatUTC(got->IssuedAt), "2023-11-01T00:00:00Z");
  EXPECT_EQ(FormatUTC(got->ExpiresAt), "2024-02-01T00:00:00Z");
}

// "issued with offset" and "expires lower-case z" show only an upper-case Z is accepted; "same key
// twice" keeps Key(1)'s id so only the key check fires; "compressed key" expects the credential
// prefix wrapped around the key parser's text.
TEST(ParseBundleTest, RefusesEachBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(BundleSpec&)> change;
    std::string want;
  } cases[] = {
      {"wrong type", [](BundleSpec& b) { b.type = "orvanta.session"; }, "type of v klopt niet"},
      {"wrong version", [](BundleSpec& b) { b.v = 2; }, "type of v klopt niet"},
      {"serial 0", [](BundleSpec& b) { b.serial = 0; }, "serial moet minstens 1 zijn"},
      {"issued with offset", [](BundleSpec& b) { b.issued = "2023-11-01T00:00:00+00:00"; },
       "issued is geen RFC 3339-tijd in UTC"},
      {"expires lower-case z", [](BundleSpec& b) { b.expires = "2024-02-01T00:00:00z"; },
       "expires is geen RFC 3339-tijd in UTC"},
      {"expires equals issued", [](BundleSpec& b) { b.expires = b.issued; }, "expires ligt niet na issued"},
      {"180 days and a second", [](BundleSpec& b) { b.expires = "2024-04-29T00:00:01Z"; },
       "bundel is langer dan 180 dagen geldig"},
      {"rp_id upper case", [](BundleSpec& b) { b.rp_id = "Console.example.test"; }, "rp_id ongeldig"},
      {"rp_id final dot", [](BundleSpec& b) { b.rp_id = "console.example.test."; }, "rp_id ongeldig"},
      {"rp_id label ends in hyphen", [](BundleSpec& b) { b.rp_id = "console-.example"; }, "rp_id ongeldig"},
      {"no origins", [](BundleSpec& b) { b.origins.clear(); }, "origins ongeldig"},
      {"nine origins", [](BundleSpec& b) { b.origins.assign(9, "https://x.example"); }, "origins ongeldig"},
      {"origin with final slash", [](BundleSpec& b) { b.origins = {"https://x.example/"}; },
       "origin \"https://x.example/\" ongeldig"},
      {"origin upper case", [](BundleSpec& b) { b.origins = {"https://X.example"}; },
       "origin \"https://X.example\" ongeldig"},
      {"origin http", [](BundleSpec& b) { b.origins = {"http://x.example"}; }, "origin \"http://x.example\" ongeldig"},
      {"origin port 0", [](BundleSpec& b) { b.origins = {"https://x.example:0"}; },
       "origin \"https://x.example:0\" ongeldig"},
      {"origin port 08443", [](BundleSpec& b) { b.origins = {"https://x.example:08443"}; },
       "origin \"https://x.example:08443\" ongeldig"},
      {"origin with user", [](BundleSpec& b) { b.origins = {"https://u@x.example"}; },
       "origin \"https://u@x.example\" ongeldig"},
      {"17 operators",
       [](BundleSpec& b) {
         // All 17 reuse key 0, but the operator count is checked before any credential, so the
         // duplicate ids never matter.
         b.operators.clear();
         for (int i = 0; i < 17; ++i) b.operators.push_back(Op("op" + std::to_string(i), 0));
       },
       "te veel operators"},
      {"duplicate operator id", [](BundleSpec& b) { b.operators[1].id = "anna"; },
       "operator-id \"anna\" ongeldig of dubbel"},
      {"operator id of 33", [](BundleSpec& b) { b.operators[0].id = std::string(33, 'a'); },
       "operator-id \"" + std::string(33, 'a') + "\" ongeldig of dubbel"},
      {"operator id starting with _", [](BundleSpec& b) { b.operators[0].id = "_anna"; },
       "operator-id \"_anna\" ongeldig of dubbel"},
      {"name with a tab", [](BundleSpec& b) { b.operators[0].name = "Anna\tde Vries"; },
       "naam of organisatie van \"anna\" ongeldig"},
      {"empty org", [](BundleSpec& b) { b.operators[0].org = ""; }, "naam of organisatie van \"anna\" ongeldig"},
      {"no credentials", [](BundleSpec& b) { b.operators[0].credentials.clear(); },
       "operator \"anna\" heeft een ongeldig aantal credentials"},
      {"same credential id twice", [](BundleSpec& b) { b.operators[1].credentials[0].id = Key(0).ID(); },
       "credential-id bij \"bert\" ongeldig of dubbel"},
      {"credential id of 1024", [](BundleSpec& b) { b.operators[0].credentials[0].id = Bytes(1024, 1); },
       "credential-id bij \"anna\" ongeldig of dubbel"},
      {"credential without alg", [](BundleSpec& b) { b.operators[0].credentials[0].alg = ""; },
       "credential bij \"anna\" heeft alg \"\""},
      {"compressed key", [](BundleSpec& b) { b.operators[0].credentials[0].spki = CompressedSPKI(Key(0)); },
       "credential bij \"anna\": SPKI is niet in de vaste codering"},
      {"same key twice", [](BundleSpec& b) { b.operators[1].credentials[0].spki = Key(0).SPKI(); },
       "dezelfde sleutel staat twee keer in de bundel (bij \"bert\")"},
      {"credential without label", [](BundleSpec& b) { b.operators[0].credentials[0].label = ""; },
       "label van credential bij \"anna\" ongeldig"},
      {"approval epoch too large", [](BundleSpec& b) { b.approval_epoch = (uint64_t{1} << 30) + 1; },
       "approval_epoch te groot"},
      {"release keys null", [](BundleSpec& b) { b.release_keys_null = true; }, "release_keys ontbreekt"},
      {"release key of 31 bytes", [](BundleSpec& b) { b.release_keys[0].key.pop_back(); }, "release-sleutel ongeldig"},
      {"release key of another alg", [](BundleSpec& b) { b.release_keys[0].alg = "ed25519"; },
       "release-sleutel ongeldig"},
  };
  for (const auto& c : cases) {
    BundleSpec b = Good();
    c.change(b);
    auto got = ParseBundle(b.Json());
    // ASSERT_FALSE ends the test at the first case that parses, before error() could be read on a
    // value.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(ParseBundleTest, DecodingRefusals) {
  std::string good = Good().Json();
  // Cuts the JSON from the release_keys key onward and closes the object, so the strict decoder
  // reports that required key as missing by name.
  std::string no_release = good.substr(0, good.find(",\"release_keys\"")) + "}";
  EXPECT_EQ(ParseBundle(no_release).error().text(), "verplicht veld \"release_keys\" ontbreekt");

  std::string padded = good;
  // 32,769 bytes is one over kMaxBundle; at exactly 32,768 the padded text parses, so the cap is
  // inclusive, counts white space, and the decoder accepts white space after the object.
  padded.resize(32'769, ' ');
  EXPECT_EQ(ParseBundle(padded).error().text(), "bundel te groot");
  padded.resize(32'768);
  EXPECT_TRUE(ParseBundle(padded).has_value()) << "trailing white space up to the limit is fine";

  std::string unknown = good;
  // An extra key right after the opening brace is refused by the decoder; the next case puts one
  // just before the first label key, so strictness holds for nested records too.
  unknown.insert(1, "\"extra\":1,");
  EXPECT_TRUE(ParseBundle(unknown).error().text().starts_with("ongeldige JSON: ")) << ParseBundle(unknown).error().text();
  std::string nested_unknown = good;
  nested_unknown.insert(nested_unknown.find("\"label\""), "\"x\":true,");
  EXPECT_TRUE(ParseBundle(nested_unknown).error().text().starts_with("ongeldige JSON: "));
}

// The envelope parser does not read the bundle bytes, so "{}" with a 64-byte signature and the
// spec's default root key id is enough to pass.
TEST(ParseBundleEnvelopeTest, Rules) {
  testkit::EnvelopeSpec e;
  e.bundle = ToBytes("{}");
  e.sig = Bytes(64, 1);
  EXPECT_TRUE(ParseBundleEnvelope(e.Json()).has_value());

  struct Case {
    std::function<void(testkit::EnvelopeSpec&)> change;
    const char* want;
  } cases[] = {
      {[](auto& e) { e.root_key_id = ""; }, "root_key_id ongeldig"},
      {[](auto& e) { e.root_key_id = std::string(65, 'r'); }, "root_key_id ongeldig"},
      {[](auto& e) { e.bundle.clear(); }, "bundel heeft een ongeldige lengte"},
      {[](auto& e) { e.bundle.assign(32'769, 'x'); }, "bundel heeft een ongeldige lengte"},
      {[](auto& e) { e.sig.pop_back(); }, "handtekening heeft een ongeldige lengte"},
  };
  // Each case starts from the passing envelope and steps one length just outside its range: root
  // key id 0 or 65, bundle 0 or 32,769 bytes, signature 63 bytes.
  for (const auto& c : cases) {
    testkit::EnvelopeSpec bad = e;
    c.change(bad);
    auto got = ParseBundleEnvelope(bad.Json());
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  std::string big = e.Json();
  // 65,537 bytes is one over kMaxBundleEnvelope and is refused before decoding.
  big.resize(65'537, ' ');
  EXPECT_EQ(ParseBundleEnvelope(big).error().text(), "envelop te groot");
  // A missing sig key fails in the decoder, before Validate's length checks run.
  EXPECT_EQ(ParseBundleEnvelope(R"({"root_key_id":"root-1","bundle_b64":"e30"})").error().text(),
            "verplicht veld \"sig\" ontbreekt");
}

}  // namespace
}  // namespace orvanta::trust
