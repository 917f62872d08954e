/*
 * Unit tests for the crypto wrappers: SHA-256 whole and in pieces, Ed25519 verification against a
 * fixed vector and altered copies, the P-256 signer's round trip through SPKI parsing and digest
 * verification, the SPKI parser's refusals, constant-time comparison and random draws. The helpers
 * build inputs with OpenSSL directly, as foreign SPKIs and DER signatures, so the code under test
 * is checked against encodings it did not make itself.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace orvanta::crypto {
namespace {

// Reads the text two hex digits at a time into bytes; an odd final digit is dropped.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The SPKI of a freshly made key of the given type and parameter, optionally with a
// compressed point.
std::vector<uint8_t> OtherSPKI(const char* type, const char* param, const char* form = nullptr) {
  EVP_PKEY* key = nullptr;
  if (std::string(type) == "RSA") {
    // RSA takes a bit count (a size_t) rather than a name, so it gets its own branch; EC takes the
    // curve name in param, and Ed25519 takes nothing.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  } else if (param != nullptr) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  EXPECT_NE(key, nullptr);
  // Setting the conversion format before encoding makes i2d_PUBKEY write the point compressed or
  // hybrid instead of uncompressed.
  if (form != nullptr) EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form);
  // The first call with a null output only measures; the second writes into the sized buffer and
  // advances p past what it wrote.
  int n = i2d_PUBKEY(key, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  EVP_PKEY_free(key);
  return out;
}

// Turns the signer's raw output, r then s as 32 big-endian bytes each, into the DER signature that
// VerifyDigest takes.
std::vector<uint8_t> RawToDer(const std::array<uint8_t, 64>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  int n = i2d_ECDSA_SIG(sig, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(Sha256Test, KnownValueAndPieces) {
  Digest want{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
              0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // Checks the one-shot hash against a fixed expected digest.
  EXPECT_EQ(Sha256("abc"), want);
  Sha256Hasher h;
  // Split input, including an empty piece, must hash the same as the whole string.
  h.Update("a").Update("").Update("bc");
  EXPECT_EQ(h.Final(), Sha256("abc"));
}

TEST(Ed25519Test, Rfc8032VectorAndForgeries) {
  // RFC 8032, section 7.1, test 2 (one-byte message 0x72).
  auto key = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto sig = Hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                 "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  std::vector<uint8_t> msg = {0x72};
  EXPECT_TRUE(Ed25519Verify(key, msg, sig));

  auto bad_sig = sig;
  bad_sig[5] ^= 1;
  auto bad_key = key;
  bad_key[0] ^= 1;
  std::vector<uint8_t> other_msg = {0x73};
  EXPECT_FALSE(Ed25519Verify(key, msg, bad_sig));
  EXPECT_FALSE(Ed25519Verify(bad_key, msg, sig));
  EXPECT_FALSE(Ed25519Verify(key, other_msg, sig));
  // A 31-byte key or a 63-byte signature must be refused on length alone.
  EXPECT_FALSE(Ed25519Verify(ByteView(key).first(31), msg, sig));
  EXPECT_FALSE(Ed25519Verify(key, msg, ByteView(sig).first(63)));
}

TEST(P256Test, SignerRoundTrip) {
  auto signer = Signer::Generate();
  ASSERT_TRUE(signer.has_value());
  // 91 bytes is a P-256 SPKI holding a 65-byte uncompressed point.
  ASSERT_EQ(signer->SPKI().size(), 91u);
  auto key = ParseP256SPKI(signer->SPKI());
  ASSERT_TRUE(key.has_value()) << key.error().text();

  std::vector<uint8_t> data = {1, 2, 3};
  auto rs = signer->Sign("orvanta/answer/v1", data);
  ASSERT_TRUE(rs.has_value());
  auto der = RawToDer(*rs);
  // The signer signs SHA-256 over the label, one zero byte and the data; the digest is rebuilt
  // here by hand to pin that layout.
  Digest digest = Sha256Hasher().Update("orvanta/answer/v1").Update(std::string_view("\0", 1)).Update(data).Final();
  EXPECT_TRUE(key->VerifyDigest(digest, der));

  Digest unlabelled = Sha256(data);
  // The bare data digest must not verify, so a signature made under one label cannot pass for
  // unlabelled data.
  EXPECT_FALSE(key->VerifyDigest(unlabelled, der));
  auto tampered = der;
  tampered.back() ^= 1;
  EXPECT_FALSE(key->VerifyDigest(digest, tampered));
  EXPECT_FALSE(key->VerifyDigest(digest, {}));
  auto other = Signer::Generate();
  EXPECT_FALSE(ParseP256SPKI(other->SPKI())->VerifyDigest(digest, der));
  // A default-constructed key verifies nothing.
  EXPECT_FALSE(P256PublicKey().VerifyDigest(digest, der));
}

TEST(P256Test, ParseSPKIRefusals) {
  auto signer = Signer::Generate();
  ASSERT_TRUE(signer.has_value());
  const std::vector<uint8_t> good = signer->SPKI();
  ASSERT_EQ(good.size(), 91u);
  auto trailing = good;
  trailing.push_back(0);
  auto off_curve = good;
  // Flipping the last byte of the point's y coordinate leaves valid DER but a point the parser
  // must reject.
  off_curve[90] ^= 1;
  auto garbage = good;
  // 0x31 replaces the outer SEQUENCE tag, so the bytes no longer parse as an SPKI.
  garbage[0] = 0x31;

  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    const char* want;
  } cases[] = {
      {"empty", {}, "SPKI heeft een ongeldige lengte"},
      {"too long", std::vector<uint8_t>(513, 0x30), "SPKI heeft een ongeldige lengte"},
      {"not DER", garbage, "SPKI is niet te parseren"},
      {"point off the curve", off_curve, "SPKI is niet te parseren"},
      {"compressed point", OtherSPKI("EC", "P-256", OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED),
       "SPKI is niet in de vaste codering"},
      {"hybrid point", OtherSPKI("EC", "P-256", OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_HYBRID),
       "SPKI is niet in de vaste codering"},
      {"trailing byte", trailing, "SPKI is niet in de vaste codering"},
      {"P-384", OtherSPKI("EC", "P-384"), "SPKI is geen ECDSA P-256-sleutel"},
      {"RSA", OtherSPKI("RSA", nullptr), "SPKI is geen ECDSA P-256-sleutel"},
      {"Ed25519", OtherSPKI("ED25519", nullptr), "SPKI is geen ECDSA P-256-sleutel"},
  };
  for (const auto& c : cases) {
    auto got = ParseP256SPKI(c.der);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(CompareTest, ConstantTimeEqual) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  EXPECT_FALSE(ConstantTimeEqual(a, d));
  // Two empty inputs count as equal.
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(RandomTest, DrawsDiffer) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two 32-byte draws are expected to differ; a chance match is negligible.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvanta::crypto
