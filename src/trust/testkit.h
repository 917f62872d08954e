#pragma once
// Test fixtures made at run time: a root key that signs operator bundles, software
// passkeys that make real WebAuthn assertions, and the signed documents of an offer
// written from plain descriptions that tests can spoil one field at a time. Used by the
// tests, the fuzz seeds and the benchmark; never by the agent.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "crypto/crypto.h"
#include "trust/offer.h"

namespace orvanta::trust::testkit {

using Digest = std::array<uint8_t, 32>;

// An Ed25519 key pair.
class RootKey {
 public:
  static RootKey Generate();
  // From the 32-byte private seed.
  static RootKey FromSeed(std::span<const uint8_t> seed);
  const Bytes& Public() const { return pub_; }
  Bytes Sign(std::span<const uint8_t> message) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
  Bytes pub_;
};

// A software passkey: an ECDSA P-256 key with a credential id.
class Passkey {
 public:
  static Passkey Generate(Bytes credential_id);
  const Bytes& ID() const { return id_; }
  const Bytes& SPKI() const { return spki_; }
  // ECDSA with SHA-256 over message, as an ASN.1 DER signature.
  Bytes SignDer(std::span<const uint8_t> message) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
  Bytes id_;
  Bytes spki_;
};

// SHA-256 of label, one zero byte and document: the challenge a passkey signs.
Digest LabelledHash(std::string_view label, std::string_view document);
Digest PlainSha256(std::span<const uint8_t> data);

// How one assertion is made; the defaults give a valid one.
struct AssertionOptions {
  std::string rp_id;                        // its SHA-256 opens the authenticator data
  std::string origin;                       // client data "origin"
  std::string type = "webauthn.get";        // client data "type"
  std::optional<std::string> challenge;     // replaces the base64url of the challenge
  std::optional<bool> cross_origin;         // client data "crossOrigin" when set
  std::optional<std::string> client_data;   // the whole client data JSON, as is
  uint8_t flags = 0x05;                     // user present and user verified
  uint32_t counter = 7;
  std::optional<Bytes> credential_id;       // the id named by the proof
  const Passkey* signer = nullptr;          // sign with this key instead
  bool corrupt_signature = false;           // flip a bit of the signed data
};

// The JSON text of a "webauthn-es256" proof made by passkey over challenge.
std::string MakeProof(const Passkey& passkey, const Digest& challenge, const AssertionOptions& options);

struct CredentialSpec {
  Bytes id;
  std::string alg = "ES256";
  Bytes spki;
  std::string label;
  bool unattended = false;
  bool approver = false;
};

struct OperatorSpec {
  std::string id;
  std::string name;
  std::string org;
  std::vector<CredentialSpec> credentials;
};

struct ReleaseKeySpec {
  std::string id;
  std::string alg = "Ed25519";
  Bytes key;
};

struct BundleSpec {
  std::string type = "orvanta.bundle";
  int64_t v = 1;
  uint64_t serial = 10;
  std::string issued = "2023-11-01T00:00:00Z";
  std::string expires = "2024-02-01T00:00:00Z";
  std::string rp_id = "console.example.test";
  std::vector<std::string> origins = {"https://console.example.test"};
  std::vector<OperatorSpec> operators;
  std::vector<ReleaseKeySpec> release_keys;
  bool release_keys_null = false;
  uint64_t approval_epoch = 0;
  std::string Json() const;
};

struct EnvelopeSpec {
  std::string root_key_id = "root-1";
  Bytes bundle;
  Bytes sig;
  std::string Json() const;
};

// The envelope of bundle_json signed by root under root_id.
EnvelopeSpec SignBundle(const RootKey& root, std::string root_id, std::string_view bundle_json);

struct DescriptorSpec {
  std::string type = "orvanta.session";
  int64_t v = 1;
  Bytes session_id = Bytes(16, 0x11);
  std::string mode = "attended";
  Bytes agent_key;
  std::string device_id;
  std::string op;
  Bytes credential_id;
  Bytes agent_nonce;
  std::string fp_alg = "sha-256";
  Bytes fp_value;
  std::string created = "2023-11-14T22:13:00Z";
  std::string Json() const;
};

struct ApprovalSpec {
  std::string type = "orvanta.approval";
  int64_t v = 1;
  uint64_t epoch = 1;
  std::string op;
  Bytes credential_id;
  std::string alg = "ES256";
  Bytes spki;
  std::string label = "Laptop";
  bool approver = false;
  bool unattended = false;
  std::string issued = "2023-11-01T00:00:00Z";
  std::string expires = "2024-01-01T00:00:00Z";
  std::string Json() const;
};

struct LinkSpec {
  std::string approval;  // the approval document's bytes
  std::string proof;     // the proof's JSON text
};
std::string ChainJson(const std::vector<LinkSpec>& links);

// An SDP offer whose session and media sections carry the given fingerprints.
std::string OfferSDP(const std::vector<Bytes>& fingerprints);

}  // namespace orvanta::trust::testkit

// ---- a complete offer, valid by default ----

namespace orvanta::trust::testkit {

// An offer input over these documents (which must outlive it).
OfferInput InputOf(const BundleEnvelope& envelope, std::string_view descriptor, std::string_view proof,
                   std::string_view sdp, std::string_view chain);

// One link of a chain to be made: the approval, the key that signs it and how.
struct LinkPlan {
  ApprovalSpec approval;
  const Passkey* signer = nullptr;
  AssertionOptions assertion;
};

// An agent, a nonce store, a root, a bundle with one operator ("anna": a passkey "tech"
// and an approver passkey "approver") and an offer for this agent signed by "tech".
// With approved set, the offer is signed by "laptop" instead, which "approver" approved
// in a one-link chain. Change the specs, call Seal(), spoil the sealed bytes if wanted,
// then check Input(). Not movable: the policy's clock refers to the world's clock.
class OfferWorld {
 public:
  explicit OfferWorld(bool approved = false);
  OfferWorld(const OfferWorld&) = delete;
  OfferWorld& operator=(const OfferWorld&) = delete;

  // Writes and signs every document from the specs, in order: bundle, chain,
  // descriptor, proof, SDP.
  void Seal();
  OfferInput Input() const;
  Checked<Verified> Check();
  // Makes the agent an unattended host with a device id, and the descriptor ask for an
  // unattended session with it (call Seal() afterwards).
  void MakeUnattended();

  FakeClock clock;
  RootKey root;
  Passkey tech, approver, laptop;
  crypto::Signer agent;
  NonceStore nonces;
  Bytes nonce;
  Bytes console_fp;
  Policy policy;
  AgentIdentity identity;

  // The specs.
  BundleSpec bundle;
  std::string root_id = "root-1";
  const RootKey* bundle_signer = nullptr;  // another root signs the bundle when set
  std::vector<LinkPlan> links;             // empty: no chain
  DescriptorSpec descriptor;
  const Passkey* proof_key = nullptr;      // the offer's passkey: tech, or laptop when approved
  AssertionOptions assertion;
  std::vector<Bytes> sdp_fingerprints;

  // The sealed documents.
  EnvelopeSpec envelope_spec;
  BundleEnvelope envelope;
  std::string descriptor_bytes;
  std::string proof;
  std::string chain;
  std::string sdp;
};

}  // namespace orvanta::trust::testkit
