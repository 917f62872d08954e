#pragma once
// The offer check: the one decision whether a technician's offer may go on to the local
// user's consent.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "trust/bundle.h"
#include "trust/descriptor.h"
#include "trust/nonce.h"
#include "trust/policy.h"
#include "trust/reject.h"

namespace orvanta::trust {

inline constexpr size_t kMaxOfferSDP = 32'768;

// The device id of a long-lived device key: base64url of the first 16 bytes of the
// SHA-256 of its DER SubjectPublicKeyInfo (always 22 characters).
std::string DeviceID(std::span<const uint8_t> spki);

// Who the agent is for this offer.
struct AgentIdentity {
  Bytes AgentKey;        // the run key's DER SubjectPublicKeyInfo (attended use)
  std::string DeviceID;  // the device id (unattended use)
  std::string Mode;      // "attended" or "unattended"
};

// The offer as received; the views must stay valid during the check.
struct OfferInput {
  const BundleEnvelope* Bundle = nullptr;
  std::span<const uint8_t> DescriptorB64;  // the descriptor's exact bytes
  std::string_view Proof;                  // the proof's JSON text
  std::string_view SDP;
  std::string_view Chain;  // the chain's JSON text; empty when the offer has none
};

// What the check established. With a refusal only the fields set before the failing
// check are filled in.
struct Verified {
  std::shared_ptr<const trust::Bundle> Bundle;
  std::shared_ptr<const trust::Operator> Operator;
  std::shared_ptr<const trust::Credential> Credential;
  std::shared_ptr<const trust::Descriptor> Descriptor;
  Bytes DescriptorHash;  // plain SHA-256 of the descriptor bytes
  std::string ProofType;
  bool Approved = false;
};

// Checks the offer in a fixed order and returns the first refusal, if any, together
// with what was verified. The descriptor's nonce is consumed only when every check
// before it has passed. nonces may be null (every offer is then refused at the nonce).
Checked<Verified> CheckOffer(const Policy& policy, NonceStore* nonces, const AgentIdentity& identity,
                             const OfferInput& input);

}  // namespace orvanta::trust
