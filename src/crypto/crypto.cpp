/*
 * Implements the agent's cryptography on OpenSSL 3, with unique_ptr deleters owning the OpenSSL
 * objects. One SHA-256 digest is fetched once and shared by hashing, signing and verification. A
 * P-256 public key is accepted by a byte comparison against a fixed prefix plus a point check.
 * Only refusals go through a full DER decode, to choose the error text. An accepted key keeps just
 * its 65-byte point and rebuilds an EVP_PKEY for each verification. Signer generates a key, caches
 * its SPKI encoding and converts OpenSSL's DER signatures to a fixed r||s form.
 */
#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

namespace orvanta::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

std::shared_ptr<void> SharePkey(PkeyPtr key) {
  // Copies of a Signer share one EVP_PKEY, which is freed with the last copy; the deleter casts
  // back from void.
  return std::shared_ptr<void>(key.release(), [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

EVP_PKEY* Pkey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// The DER SubjectPublicKeyInfo of key; empty when it cannot be encoded.
std::vector<uint8_t> EncodeSPKI(EVP_PKEY* key) {
  // The first call only measures. The second writes and advances p, and must give the same length
  // or the encoding counts as failed.
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != n) return {};
  return out;
}

// The public point is a valid point of the key's curve (not at infinity).
bool PointOnCurve(EVP_PKEY* key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_public_check_quick(ctx.get()) == 1;
}

// Fetched once: the built-in EVP_sha256() is looked up again on every use.
const EVP_MD* Sha256Md() {
  // Initialised once, even with concurrent callers. If the fetch fails, the built-in digest is
  // used; the fetched one is kept for the life of the process.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Digest Sha256(ByteView data) {
  Digest out{};
  unsigned int n = 0;
  // n is not read, because SHA-256 output fills exactly the 32 bytes of Digest.
  EVP_Digest(data.data(), data.size(), out.data(), &n, Sha256Md(), nullptr);
  return out;
}

struct Sha256Hasher::State {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), Sha256Md(), nullptr);
}

Sha256Hasher::~Sha256Hasher() = default;

Sha256Hasher& Sha256Hasher::Update(ByteView data) {
  EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
  return *this;
}

Digest Sha256Hasher::Final() {
  Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &n);
  return out;
}

bool Ed25519Verify(ByteView key, ByteView message, ByteView sig) {
  if (key.size() != 32 || sig.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the md is null and the message goes through whole in the
  // one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

namespace {

// The fixed start of the one accepted encoding: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING (no unused bits) }, followed by the 65-byte uncompressed point.
constexpr uint8_t kP256Prefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                     0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// 26 prefix bytes plus the 65-byte point: 91 bytes in all.
constexpr size_t kP256SPKISize = sizeof kP256Prefix + 65;

const EC_GROUP* P256Group() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// Whether the 65 bytes are an uncompressed point on P-256.
bool ValidP256Point(const uint8_t* point) {
  // Anything not starting with 0x04 is refused before decoding; the point at infinity is refused
  // separately after decoding.
  if (point[0] != 0x04 || P256Group() == nullptr) return false;
  EC_POINT* p = EC_POINT_new(P256Group());
  bool ok = p != nullptr && EC_POINT_oct2point(P256Group(), p, point, 65, nullptr) == 1 &&
            EC_POINT_is_at_infinity(P256Group(), p) == 0;
  EC_POINT_free(p);
  return ok;
}

// An EVP_PKEY for a checked P-256 point.
PkeyPtr P256Key(const std::array<uint8_t, 65>& point) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = SN_X9_62_prime256v1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  // Builds a public-only key from the group name and the point. It runs only on points that
  // ValidP256Point has accepted.
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return PkeyPtr(key);
}

// The refusal for an encoding that is not the accepted one, from a full decode.
Error ClassifySPKI(ByteView der) {
  // The checks run in this order: undecodable, not EC on P-256, point off the curve, and otherwise
  // only the encoding differs. For example, a valid key with a compressed point decodes and lies
  // on the curve, so it gets "SPKI is niet in de vaste codering".
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Error("SPKI is niet te parseren");
  char group[64] = {0};
  size_t group_len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_len) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    return Error("SPKI is geen ECDSA P-256-sleutel");
  }
  if (!PointOnCurve(key.get())) return Error("SPKI is niet te parseren");
  return Error("SPKI is niet in de vaste codering");
}

}  // namespace

bool P256PublicKey::VerifyDigest(const Digest& digest, ByteView der_sig) const {
  if (!point_ || der_sig.empty()) return false;
  PkeyPtr key = P256Key(*point_);
  if (!key) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // The input is taken as a ready SHA-256 value; EVP_PKEY_verify checks the signature against
  // those bytes without hashing them again.
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), Sha256Md()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), der_sig.data(), der_sig.size(), digest.data(), digest.size()) == 1;
}

Result<P256PublicKey> ParseP256SPKI(ByteView der) {
  // The 512-byte cap bounds what the full decode ever reads; empty input gets the same length
  // error.
  if (der.empty() || der.size() > 512) return Fail("SPKI heeft een ongeldige lengte");
  // The canonical form of a P-256 key is the fixed prefix and the uncompressed point;
  // every other byte string is refused, with the reason a full decode gives.
  if (der.size() != kP256SPKISize || std::memcmp(der.data(), kP256Prefix, sizeof kP256Prefix) != 0) {
    return Fail(ClassifySPKI(der));
  }
  const uint8_t* point = der.data() + sizeof kP256Prefix;
  // When the prefix matches but the point is wrong: with the 0x04 marker it is reported as
  // unparsable directly; otherwise the full decode chooses the text.
  if (!ValidP256Point(point)) return Fail(point[0] == 0x04 ? "SPKI is niet te parseren" : ClassifySPKI(der).text());
  auto stored = std::make_shared<std::array<uint8_t, 65>>();
  std::memcpy(stored->data(), point, 65);
  P256PublicKey out;
  out.point_ = std::move(stored);
  return out;
}

Result<Signer> Signer::Generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("sleutel maken mislukt");
  Signer s;
  // A key whose SPKI cannot be encoded is refused instead of being returned without one.
  s.spki_ = EncodeSPKI(key.get());
  if (s.spki_.empty()) return Fail("sleutel maken mislukt");
  s.key_ = SharePkey(std::move(key));
  return s;
}

Result<std::array<uint8_t, 64>> Signer::Sign(std::string_view label, ByteView data) const {
  // The zero byte keeps label and data apart. Label "ab" with data "c" hashes "ab\0c", while label
  // "a" with data "bc" hashes "a\0bc", so the two differ as long as the label holds no zero byte.
  static constexpr uint8_t kZero = 0;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, Sha256Md(), nullptr, Pkey(key_)) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), label.data(), label.size()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), &kZero, 1) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1) {
    return Fail("ondertekenen mislukt");
  }
  size_t len = 0;
  // The first call gives the maximum size. The second writes the signature and sets len to its
  // actual DER length, which varies between signatures.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) return Fail("ondertekenen mislukt");
  std::vector<uint8_t> der(len);
  if (EVP_DigestSignFinal(ctx.get(), der.data(), &len) != 1) return Fail("ondertekenen mislukt");
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Fail("ondertekenen mislukt");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::array<uint8_t, 64> out{};
  // BN_bn2binpad left-pads each value to 32 bytes and returns -1 when a value does not fit, which
  // counts as failure.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return Fail("ondertekenen mislukt");
  }
  return out;
}

bool RandomBytes(std::span<uint8_t> out) {
  // An empty span succeeds without calling the generator; otherwise the size is narrowed to int
  // for RAND_bytes.
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Only the byte comparison runs in constant time; views of different lengths return at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvanta::crypto
