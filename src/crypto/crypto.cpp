#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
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
  return std::shared_ptr<void>(key.release(), [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

EVP_PKEY* Pkey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// The DER SubjectPublicKeyInfo of key; empty when it cannot be encoded.
std::vector<uint8_t> EncodeSPKI(EVP_PKEY* key) {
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

const EVP_MD* Sha256Md() {
  static const EVP_MD* md = EVP_sha256();
  return md;
}

}  // namespace

Digest Sha256(ByteView data) {
  Digest out{};
  unsigned int n = 0;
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
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

bool P256PublicKey::VerifyDigest(const Digest& digest, ByteView der_sig) const {
  if (!key_ || der_sig.empty()) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(Pkey(key_), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), Sha256Md()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), der_sig.data(), der_sig.size(), digest.data(), digest.size()) == 1;
}

Result<P256PublicKey> ParseP256SPKI(ByteView der) {
  if (der.empty() || der.size() > 512) return Fail("SPKI heeft een ongeldige lengte");
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Fail("SPKI is niet te parseren");
  char group[64] = {0};
  size_t group_len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_len) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    return Fail("SPKI is geen ECDSA P-256-sleutel");
  }
  if (!PointOnCurve(key.get())) return Fail("SPKI is niet te parseren");
  // A key read from a compressed point would be written back compressed: ask for the
  // one form that is accepted before comparing.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1 ||
      EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                     OSSL_PKEY_EC_ENCODING_GROUP) != 1) {
    return Fail("SPKI is niet in de vaste codering");
  }
  std::vector<uint8_t> again = EncodeSPKI(key.get());
  if (again.size() != der.size() || std::memcmp(again.data(), der.data(), der.size()) != 0) {
    return Fail("SPKI is niet in de vaste codering");
  }
  P256PublicKey out;
  out.key_ = SharePkey(std::move(key));
  return out;
}

Result<Signer> Signer::Generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("sleutel maken mislukt");
  Signer s;
  s.spki_ = EncodeSPKI(key.get());
  if (s.spki_.empty()) return Fail("sleutel maken mislukt");
  s.key_ = SharePkey(std::move(key));
  return s;
}

Result<std::array<uint8_t, 64>> Signer::Sign(std::string_view label, ByteView data) const {
  static constexpr uint8_t kZero = 0;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, Sha256Md(), nullptr, Pkey(key_)) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), label.data(), label.size()) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), &kZero, 1) != 1 ||
      EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1) {
    return Fail("ondertekenen mislukt");
  }
  size_t len = 0;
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
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return Fail("ondertekenen mislukt");
  }
  return out;
}

bool RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvanta::crypto
