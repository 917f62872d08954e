#pragma once
// The cryptography the agent needs, on OpenSSL 3: SHA-256, Ed25519 verification, the
// strict P-256 public-key form, ECDSA P-256 verification and signing, secure random
// bytes and a constant-time compare.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvanta::crypto {

using ByteView = std::span<const uint8_t>;
using Digest = std::array<uint8_t, 32>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// SHA-256 of data.
Digest Sha256(ByteView data);
inline Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }

// SHA-256 over several pieces, as if they were one byte string.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  Sha256Hasher& Update(ByteView data);
  Sha256Hasher& Update(std::string_view data) { return Update(AsBytes(data)); }
  Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Pure Ed25519 (RFC 8032): true when sig (64 bytes) is key's (32 bytes) signature over
// message. Any other length of key or signature gives false.
bool Ed25519Verify(ByteView key, ByteView message, ByteView sig);

// An ECDSA P-256 public key. Copies share the key.
class P256PublicKey {
 public:
  P256PublicKey() = default;
  bool empty() const { return point_ == nullptr; }
  // True when der_sig is a valid ASN.1 DER ECDSA signature of this key over digest
  // (a SHA-256 value). An empty key gives false.
  bool VerifyDigest(const Digest& digest, ByteView der_sig) const;

 private:
  friend Result<P256PublicKey> ParseP256SPKI(ByteView der);
  // The uncompressed point (0x04, x, y), checked to lie on the curve.
  std::shared_ptr<const std::array<uint8_t, 65>> point_;
};

// Accepts only the one canonical DER SubjectPublicKeyInfo of a P-256 key (named curve,
// uncompressed point on the curve, 91 bytes), compared byte for byte with a fresh
// encoding of the parsed key. Errors: "SPKI heeft een ongeldige lengte", "SPKI is niet
// te parseren", "SPKI is geen ECDSA P-256-sleutel", "SPKI is niet in de vaste codering".
Result<P256PublicKey> ParseP256SPKI(ByteView der);

// A fresh ECDSA P-256 key pair.
class Signer {
 public:
  static Result<Signer> Generate();
  // The public key as its DER SubjectPublicKeyInfo.
  const std::vector<uint8_t>& SPKI() const { return spki_; }
  // Signs SHA-256 of label, one zero byte and data; the signature is r and s, each
  // left-padded to 32 bytes.
  Result<std::array<uint8_t, 64>> Sign(std::string_view label, ByteView data) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
  std::vector<uint8_t> spki_;
};

// Fills out with bytes from the operating system's secure random source; false when
// the source failed.
bool RandomBytes(std::span<uint8_t> out);

// Equal length and equal bytes, in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace orvanta::crypto
