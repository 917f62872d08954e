/*
 * Tests the policy defaults, the built-in root, the stop on a broken compiled-in key, and bundle
 * verification under fixed clocks. Bundles are signed with generated roots and verified at chosen
 * instants around the validity window, and the tests check which refusal comes back and whether
 * the bundle comes with it.
 */
#include "trust/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base64url.h"
#include "trust/testkit.h"

namespace orvanta::trust {
namespace {

using namespace std::chrono_literals;

// Turns an RFC 3339 UTC text into a wall time of whole seconds.
WallTime At(std::string_view utc) { return WallTime(std::chrono::seconds(ParseUTC(utc)->sec)); }

// A policy trusting only the given root as "root-1", with minimum serial 9 and a clock fixed at
// the given instant.
Policy PolicyAt(const testkit::RootKey& root, std::string_view now) {
  Policy p;
  p.Roots["root-1"] = root.Public();
  p.MinSerial = 9;
  p.Now = [t = At(now)] { return t; };
  return p;
}

testkit::BundleSpec Spec() {
  testkit::BundleSpec b;
  // Serial 9 equals the minimum that PolicyAt sets, so the bundle passes the rollback check.
  b.serial = 9;
  return b;
}

TEST(PolicyTest, DefaultsAndBuiltinRoot) {
  EXPECT_EQ(BuiltinRootIDs(), std::vector<std::string>{"root-1"});
  Policy p = DefaultPolicy();
  EXPECT_EQ(p.MinSerial, 9u);
  EXPECT_EQ(p.Roots, BuiltinRoots());
  EXPECT_EQ(p.Roots.at("root-1").size(), 32u);
  EXPECT_FALSE(p.Now);
  EXPECT_FALSE(RootIDAllowed("dev-root"));
  EXPECT_TRUE(RootIDAllowed("root-dev"));
}

TEST(PolicyTest, BrokenBuiltinKeyStopsTheProgram) {
  // The first text is one character shorter than the second, so it cannot carry 32 bytes, and the
  // process must exit with code 1.
  EXPECT_EXIT(mustRootKey("ffgA3ODDsbB2S8cu2NUSm6NL83ZxjuVZDAUvihRPDE"), testing::ExitedWithCode(1), "");
  EXPECT_EQ(mustRootKey("ffgA3ODDsbB2S8cu2NUSm6NL83ZxjuVZDAUvihRPDEY").size(), 32u);
}

// A development build trusts bundles signed by the development key of testdata/.
TEST(PolicyTest, DevelopmentRootSignsForDevelopmentBuilds) {
  // Skips when the source directory is not given, or when this build's root-1 is not the
  // development key.
  const char* src = std::getenv("OV_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "OV_SOURCE_DIR not set";
  std::ifstream in(std::string(src) + "/src/trust/testdata/development-root-key.DEVELOPMENT-ONLY.txt");
  ASSERT_TRUE(in) << "development key file missing";
  std::string line, seed, pub;
  while (std::getline(in, line)) {
    if (line.starts_with("private_seed=")) seed = line.substr(13);
    if (line.starts_with("public_key=")) pub = line.substr(11);
  }
  auto dev = testkit::RootKey::FromSeed(*DecodeB64(seed));
  ASSERT_EQ(EncodeB64(dev.Public()), pub) << "the two halves of the development key belong together";
  if (BuiltinRoots().at("root-1") != dev.Public()) GTEST_SKIP() << "this build trusts another root";

  Policy p = DefaultPolicy();
  p.Now = [] { return At("2023-12-01T00:00:00Z"); };
  auto env = testkit::SignBundle(dev, "root-1", Spec().Json());
  BundleEnvelope e{env.root_key_id, env.bundle, env.sig};
  auto got = VerifyBundle(p, &e);
  EXPECT_FALSE(got.reject) << got.reject->Detail;
}

TEST(VerifyBundleTest, SignatureCoversLabelAndBytes) {
  auto root = testkit::RootKey::Generate();
  Policy p = PolicyAt(root, "2023-12-01T00:00:00Z");
  std::string json = Spec().Json();
  auto env = testkit::SignBundle(root, "root-1", json);
  BundleEnvelope good{env.root_key_id, env.bundle, env.sig};
  EXPECT_FALSE(VerifyBundle(p, &good).reject);

  BundleEnvelope unlabelled = good;
  // A signature over the JSON alone, without the label, must fail and return no bundle.
  unlabelled.Sig = root.Sign(ToBytes(json));
  auto got = VerifyBundleSignature(p, &unlabelled);
  ASSERT_TRUE(got.reject);
  EXPECT_EQ(got.reject->Detail, "handtekening van de bundel klopt niet");
  EXPECT_EQ(got.value, nullptr) << "no bundle comes with a signature refusal";

  BundleEnvelope short_key = good;
  // Dropping one byte leaves a 31-byte root key, which is reported as an unknown root.
  p.Roots["root-1"].pop_back();
  EXPECT_EQ(VerifyBundleSignature(p, &short_key).reject->Detail, "root \"root-1\" is onbekend");
}

TEST(VerifyBundleTest, FreshnessBoundaries) {
  auto root = testkit::RootKey::Generate();
  auto env = testkit::SignBundle(root, "root-1", Spec().Json());
  BundleEnvelope e{env.root_key_id, env.bundle, env.sig};
  struct Case {
    const char* now;
    const char* reason;  // nullptr: fresh
  } cases[] = {
      {"2023-11-01T00:00:00Z", nullptr},
      {"2024-01-31T23:59:59Z", nullptr},
      {"2024-02-01T00:00:00Z", "bundle_expired"},
      {"2023-10-31T23:59:59Z", "bundle_expired"},
  };
  for (const auto& c : cases) {
    auto got = VerifyBundle(PolicyAt(root, c.now), &e);
    if (c.reason == nullptr) {
      EXPECT_FALSE(got.reject) << c.now;
    } else {
      ASSERT_TRUE(got.reject) << c.now;
      EXPECT_EQ(got.reject->Check, "C2");
      EXPECT_EQ(got.reject->Reason, c.reason);
      // A freshness refusal still returns the parsed bundle, here with serial 9.
      ASSERT_NE(got.value, nullptr) << "a stale bundle comes back with its refusal";
      EXPECT_EQ(got.value->Serial, 9u);
    }
  }
  Policy strict = PolicyAt(root, "2023-12-01T00:00:00Z");
  // Raising the minimum to 10 turns the serial-9 bundle into a rollback.
  strict.MinSerial = 10;
  EXPECT_EQ(VerifyBundle(strict, &e).reject->Detail, "serial 9 is lager dan 10");
}

}  // namespace
}  // namespace orvanta::trust
