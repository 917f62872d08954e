/*
 * Tests the manifest checks with tables of cases. Each case starts from a default ManifestSpec,
 * changes one field or the way the envelope is signed, signs and parses it, and expects either
 * acceptance or one exact error text, which pins down the order in which Verify checks things.
 * Further tests cover which release key is chosen, the envelope's bounds and strict decoding, the
 * numeric version comparison, and CheckFile's size and digest checks.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64url.h"
#include "update/fetcher.h"
#include "update/update_testing.h"

namespace orvanta::update {
namespace {

using testing::ManifestSpec;
using testing::SignManifest;
using trust::testkit::RootKey;

// The bundle holds one release key, "rel-1", the public half of release; other never appears in
// the bundle unless a test adds it, and serves to sign with the wrong key.
struct Keys {
  RootKey release = RootKey::Generate();
  RootKey other = RootKey::Generate();
  trust::Bundle bundle;
  Keys() { bundle.ReleaseKeys = std::vector<trust::ReleaseKey>{{"rel-1", "Ed25519", release.Public()}}; }
};

TEST(ManifestTest, EnvelopeAndManifestAreCheckedInOrder) {
  Keys k;
  struct Case {
    const char* name;
    std::function<void(ManifestSpec&)> spoil;
    std::function<std::string(const Keys&, const std::string& manifest)> envelope;  // default: signed by rel-1
    const char* current;
    const char* error;  // empty: accepted
  };
  // Names rel-1, so the key is found, but other's signature does not match it.
  const auto byOther = [](const Keys& k, const std::string& m) { return SignManifest(k.other, "rel-1", m); };
  // The right key under an id the bundle lacks, so the lookup fails before any signature check.
  const auto unknownId = [](const Keys& k, const std::string& m) { return SignManifest(k.release, "rel-2", m); };
  const auto flipped = [](const Keys& k, const std::string& m) {
    std::string e = SignManifest(k.release, "rel-1", m);
    // 7 is the length of "sig":" with its quotes, so at is the signature's first base64 character;
    // changing it keeps the length at 64 bytes, so the envelope still parses and only the
    // signature check fails.
    const size_t at = e.find("\"sig\":\"") + 7;
    e[at] = e[at] == 'A' ? 'B' : 'A';
    return e;
  };
  const auto keep = [](ManifestSpec&) {};
  // Most cases use current "1.2.3", below the default manifest version, so only the spoiled field
  // can fail; "equal version" and "older version" keep the manifest and raise current instead, to
  // "1.2.4" and "1.10.0".
  const Case cases[] = {
      {"good", keep, nullptr, "1.2.3", ""},
      {"highest numbers", [](ManifestSpec& m) { m.version = "99999.99999.999999"; }, nullptr, "1.2.3", ""},
      {"build suffix ignored", [](ManifestSpec& m) { m.version = "0.2.91"; }, nullptr, "0.2.90-beheerder", ""},
      {"signed by another key", keep, byOther, "1.2.3", "handtekening van het manifest klopt niet"},
      {"key not in the bundle", keep, unknownId, "1.2.3", "release-sleutel \"rel-2\" staat niet in de bundel"},
      {"bad signature", keep, flipped, "1.2.3", "handtekening van het manifest klopt niet"},
      {"not an update", [](ManifestSpec& m) { m.type = "orvanta.bundle"; }, nullptr, "1.2.3", "geen update-manifest"},
      {"version 2", [](ManifestSpec& m) { m.v = 2; }, nullptr, "1.2.3", "geen update-manifest"},
      {"other product", [](ManifestSpec& m) { m.product = "ander"; }, nullptr, "1.2.3",
       "manifest voor \"ander\", niet voor \"orvanta\""},
      {"leading zero", [](ManifestSpec& m) { m.version = "1.02.3"; }, nullptr, "1.2.3", "versie \"1.02.3\" ongeldig"},
      {"two parts", [](ManifestSpec& m) { m.version = "1.2"; }, nullptr, "1.2.3", "versie \"1.2\" ongeldig"},
      {"six-digit major", [](ManifestSpec& m) { m.version = "100000.0.0"; }, nullptr, "1.2.3",
       "versie \"100000.0.0\" ongeldig"},
      {"short hash", [](ManifestSpec& m) { m.sha256.resize(31); }, nullptr, "1.2.3", "sha256 is geen 32 bytes"},
      {"empty file", [](ManifestSpec& m) { m.size = 0; }, nullptr, "1.2.3", "grootte ongeldig"},
      {"too large", [](ManifestSpec& m) { m.size = kMaxReleaseSize + 1; }, nullptr, "1.2.3", "grootte ongeldig"},
      {"local time", [](ManifestSpec& m) { m.created = "2023-11-14T22:13:00+01:00"; }, nullptr, "1.2.3",
       "created ongeldig"},
      {"plain http", [](ManifestSpec& m) { m.url = "http://updates.example.test/a.exe"; }, nullptr, "1.2.3",
       "url moet https zijn"},
      {"user information", [](ManifestSpec& m) { m.url = "https://a@updates.example.test/a.exe"; }, nullptr,
       "1.2.3", "url moet https zijn"},
      {"no host", [](ManifestSpec& m) { m.url = "https:///a.exe"; }, nullptr, "1.2.3", "url moet https zijn"},
      {"upper-case scheme", [](ManifestSpec& m) { m.url = "HTTPS://updates.example.test/a.exe"; }, nullptr, "1.2.3",
       ""},
      {"equal version", keep, nullptr, "1.2.4", "geen hogere versie: versie 1.2.4 is niet hoger dan 1.2.4"},
      {"older version", keep, nullptr, "1.10.0", "geen hogere versie: versie 1.2.4 is niet hoger dan 1.10.0"},
      {"unknown member", [](ManifestSpec& m) { m.extra = "\"channel\":\"beta\""; }, nullptr, "1.2.3", "*"},
  };
  // Every case is signed afresh after spoiling, so a content case fails on its content, not on a
  // stale signature.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestSpec spec;
    c.spoil(spec);
    const std::string manifest = spec.Json();
    const std::string body = c.envelope ? c.envelope(k, manifest) : SignManifest(k.release, "rel-1", manifest);
    auto envelope = ParseEnvelope(body);
    // Every case's envelope must parse, the flipped signature included, so each failure comes from
    // Verify.
    ASSERT_TRUE(envelope) << envelope.error().text();
    auto m = Verify(&k.bundle, &*envelope, "orvanta", c.current);
    // An empty expected error means the manifest must be accepted and keep the spec's version and
    // size.
    if (*c.error == '\0') {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->Version, spec.version);
      EXPECT_EQ(m->Size, spec.size);
      continue;
    }
    ASSERT_FALSE(m);
    // "*" accepts any error text; the unknown member case only needs strict decoding to refuse it.
    if (std::string_view(c.error) != "*") {
      EXPECT_EQ(m.error().text(), c.error);
    }
    // Exactly the two version comparison cases carry ErrNotNewer; any other failure must not.
    EXPECT_EQ(m.error().Is(ErrNotNewer), std::string_view(c.error).starts_with("geen hogere versie"));
  }
  // A null bundle or envelope fails before any key lookup.
  EXPECT_EQ(Verify(nullptr, nullptr, "orvanta", "1.2.3").error().text(), "geen bundel of manifest");
}

TEST(ManifestTest, ReleaseKeyIsTheLastWithTheIdAndExactAlgorithm) {
  Keys k;
  const std::string manifest = ManifestSpec{}.Json();
  auto envelope = ParseEnvelope(SignManifest(k.other, "rel-1", manifest));
  ASSERT_TRUE(envelope);
  // The later key of the two with the id signs; the earlier one no longer counts.
  k.bundle.ReleaseKeys->push_back({"rel-1", "Ed25519", k.other.Public()});
  EXPECT_TRUE(Verify(&k.bundle, &*envelope, "orvanta", "1.2.3"));
  // A later entry whose algorithm differs only in case is not a release key.
  k.bundle.ReleaseKeys = std::vector<trust::ReleaseKey>{{"rel-1", "Ed25519", k.other.Public()},
                                                        {"rel-1", "ed25519", k.release.Public()}};
  EXPECT_TRUE(Verify(&k.bundle, &*envelope, "orvanta", "1.2.3"));
  // With no entry whose algorithm is exactly "Ed25519", the id counts as absent.
  k.bundle.ReleaseKeys = std::vector<trust::ReleaseKey>{{"rel-1", "ed25519", k.other.Public()}};
  EXPECT_EQ(Verify(&k.bundle, &*envelope, "orvanta", "1.2.3").error().text(),
            "release-sleutel \"rel-1\" staat niet in de bundel");
}

TEST(ManifestTest, EnvelopeRules) {
  Keys k;
  const std::string good = SignManifest(k.release, "rel-1", ManifestSpec{}.Json());
  // White space around the body is trimmed before decoding.
  EXPECT_TRUE(ParseEnvelope(" \r\n\t" + good + "\n \r\n"));
  // A signature of exactly 64 bytes, each 1, valid in form only.
  const std::string sig = "\"sig\":\"" + EncodeB64(Bytes(64, 1)) + "\"";
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"{\"key_id\":\"k\",\"manifest_b64\":\"" + EncodeB64(std::string(4096, 'x')) + "\"," + sig + "}", true},
      {"{\"key_id\":\"k\",\"manifest_b64\":\"" + EncodeB64(std::string(4097, 'x')) + "\"," + sig + "}", false},
      {"{\"key_id\":\"\",\"manifest_b64\":\"eA\"," + sig + "}", false},
      {"{\"key_id\":\"" + std::string(65, 'k') + "\",\"manifest_b64\":\"eA\"," + sig + "}", false},
      {"{\"key_id\":\"k\",\"manifest_b64\":\"\"," + sig + "}", false},
      {"{\"key_id\":\"k\",\"manifest_b64\":\"eA\",\"sig\":\"" + EncodeB64(Bytes(63, 1)) + "\"}", false},
  };
  for (const Case& c : cases) {
    auto e = ParseEnvelope(c.body);
    EXPECT_EQ(bool(e), c.ok) << c.body.substr(0, 80);
    if (!e) {
      EXPECT_EQ(e.error().text(), "envelop van het manifest ongeldig");
    }
  }
  // Strict decoding: an unknown member, a missing one, a second object.
  EXPECT_FALSE(ParseEnvelope(good.substr(0, good.size() - 1) + ",\"extra\":1}"));
  // manifest_b64 is missing.
  EXPECT_FALSE(ParseEnvelope("{\"key_id\":\"k\"," + sig + "}"));
  // Two envelopes in a row are refused, not read as the first.
  EXPECT_FALSE(ParseEnvelope(good + good));
}

TEST(ManifestTest, NewerComparesNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // 1 newer, 0 not, -1 error
  };
  const Case cases[] = {
      {"1.2.4", "1.2.3", 1},           {"1.2.3", "1.2.3", 0},        {"1.2.3", "1.2.4", 0},
      {"1.10.0", "1.9.99", 1},         {"2.0.0", "10.0.0", 0},       {"0.3.0", "0.2.999999", 1},
      {"0.2.91", "0.2.90-beheerder", 1}, {"0.2.90", "0.2.90-beheerder", 0}, {"1.2", "1.2.3", -1},
      {"1.2.3", "versie", -1},         {"01.2.3", "1.2.3", -1},      {"1.2.3 ", "1.2.3", -1},
      {"1.2.3", "-1.2.3", -1},
  };
  for (const Case& c : cases) {
    auto r = Newer(c.a, c.b);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.a << " " << c.b;
      continue;
    }
    ASSERT_TRUE(r) << c.a << " " << c.b << ": " << r.error().text();
    EXPECT_EQ(*r, c.want == 1) << c.a << " " << c.b;
  }
}

TEST(ManifestTest, CheckFileComparesSizeThenDigest) {
  ManifestSpec spec;
  // "inhoud van de release" is 21 bytes; spec.For sets the spec's size and digest from it.
  spec.For("inhoud van de release");
  auto manifest = [&] {
    // Only size and digest are set; the other manifest fields keep their defaults.
    Manifest m;
    m.Size = spec.size;
    m.SHA256 = spec.sha256;
    return m;
  }();
  testing::MemoryFile good("inhoud van de release");
  EXPECT_FALSE(CheckFile(manifest, good));
  EXPECT_FALSE(CheckFile(manifest, good));  // read again from the start
  testing::MemoryFile longer("inhoud van de release!");
  // The file one byte longer, 22 instead of 21, fails on its size before any digest is compared.
  EXPECT_EQ(CheckFile(manifest, longer).text(), "grootte 22, verwacht 21");
  // Same length, one byte different: the size passes and the digest fails.
  testing::MemoryFile changed("inhoud van de relea5e");
  EXPECT_EQ(CheckFile(manifest, changed).text(), "SHA-256 van het bestand klopt niet");
}

}  // namespace
}  // namespace orvanta::update
