/*
 * Decides whether an offer may start a session, running its checks in a fixed order and returning
 * the first reject. The order is the bundle, the proof type, the credential, the passkey signature
 * over the raw descriptor, the descriptor's fields against the credential and this agent, the
 * nonce, and the SDP fingerprints. The credential comes either from the bundle or through an
 * approval chain. On success Verified holds the bundle, operator, credential, descriptor and the
 * descriptor's SHA-256. Pointers into the bundle share its ownership.
 */
#include "trust/offer.h"

#include <algorithm>

#include "base/base64url.h"
#include "base/quote.h"
#include "crypto/crypto.h"
#include "trust/chain.h"
#include "trust/labels.h"
#include "trust/proof.h"
#include "trust/sdp.h"

namespace orvanta::trust {

// The first 16 bytes of the SPKI's SHA-256 in base64url, the 16-byte form that ParseDescriptor
// requires of device_id.
std::string DeviceID(std::span<const uint8_t> spki) {
  const crypto::Digest hash = crypto::Sha256(spki);
  return EncodeB64(std::span(hash.data(), 16));
}

Checked<Verified> CheckOffer(const Policy& policy, NonceStore* nonces, const AgentIdentity& identity,
                             const OfferInput& input) {
  Checked<Verified> out;
  Verified& v = out.value;
  // Unlike VerifyChain's fail, this keeps whatever v already holds, so callers must look at reject
  // before using value.
  auto fail = [&](Reject r) {
    out.reject = std::move(r);
    return out;
  };

  // The bundle under the root, and its freshness.
  auto bundle = VerifyBundle(policy, input.Bundle);
  if (bundle.reject) return fail(std::move(*bundle.reject));
  v.Bundle = bundle.value;

  // The proof type.
  auto proof = parseProof(input.Proof);
  if (proof.reject) return fail(std::move(*proof.reject));
  v.ProofType = proof.value.typ;

  // The credential: from the bundle, or approved through the chain.
  if (auto found = v.Bundle->FindCredential(proof.value.credID)) {
    // A credential found in the bundle must arrive without a chain.
    if (!input.Chain.empty()) {
      return fail(reject("C4a", "unknown_credential", "een credential uit de bundel komt zonder goedkeuringsketen"));
    }
    // Aliasing constructor: the pointer targets the operator inside the bundle while sharing the
    // bundle's ownership, so the bundle lives as long as this pointer.
    v.Operator = std::shared_ptr<const Operator>(v.Bundle, found.op);
    v.Credential = std::shared_ptr<const Credential>(v.Bundle, found.credential);
  } else if (input.Chain.empty()) {
    return fail(reject("C4a", "unknown_credential", "credential uit het bewijs staat niet in de bundel"));
  } else {
    // The policy's time is read once here and is used for every link.
    auto chain = VerifyChain(v.Bundle.get(), input.Chain, policy.now());
    if (chain.reject) return fail(std::move(*chain.reject));
    // The chain must end at the very credential that signed this proof.
    if (chain.value.Credential.ID != proof.value.credID) {
      return fail(reject("C4c", "approval_invalid", "de keten hoort niet bij het credential uit het bewijs"));
    }
    if (proof.value.typ != kProofWebAuthnES256) {
      return fail(reject("C4c", "approval_invalid", "een goedgekeurd credential tekent altijd met een passkey"));
    }
    v.Approved = true;
    v.Operator = std::shared_ptr<const Operator>(v.Bundle, chain.value.Operator);
    // The approved credential is in no bundle, so it gets its own allocation.
    v.Credential = std::make_shared<const Credential>(std::move(chain.value.Credential));
  }

  // The passkey's signature over the descriptor, before the descriptor is read.
  if (input.DescriptorB64.empty() || input.DescriptorB64.size() > kMaxDescriptor) {
    return fail(reject("C5", "bad_signature", "descriptor ontbreekt of is te groot"));
  }
  auto key = crypto::ParseP256SPKI(v.Credential->SPKI);
  if (!key) return fail(reject("C5", "bad_signature", "sleutel van het credential: {}", key.error().text()));
  // The signature covers the raw descriptor bytes through Challenge, so an unsigned descriptor
  // never reaches the JSON parser.
  if (auto r = proof.value.verify(*key, *v.Bundle, Challenge(input.DescriptorB64))) return fail(std::move(*r));

  // The descriptor.
  auto descriptor = ParseDescriptor(AsText(input.DescriptorB64));
  if (!descriptor) return fail(reject("C6", "bad_descriptor", "{}", descriptor.error().text()));
  v.Descriptor = std::make_shared<const Descriptor>(std::move(*descriptor));
  // Hashed over the bytes as received, not over a re-encoding.
  const crypto::Digest hash = crypto::Sha256(input.DescriptorB64);
  v.DescriptorHash.assign(hash.begin(), hash.end());
  const Descriptor& d = *v.Descriptor;

  if (d.CredentialID != proof.value.credID) {
    return fail(reject("C4b", "unknown_credential", "credential_id in bewijs en descriptor verschillen"));
  }
  if (d.Operator != v.Operator->ID) {
    return fail(reject("C4b", "unknown_credential", "credential hoort niet bij operator {}", Quote(d.Operator)));
  }

  // The target, the mode and the unattended rules.
  if (!d.Target.AgentKey.empty()) {
    // An empty identity field never matches, so an agent without that field refuses every target
    // of that kind.
    if (identity.AgentKey.empty() || identity.AgentKey != d.Target.AgentKey) {
      return fail(reject("C7", "wrong_target", "agent_key is niet de sleutel van deze agent"));
    }
  } else if (identity.DeviceID.empty() || identity.DeviceID != d.Target.DeviceID) {
    return fail(reject("C7", "wrong_target", "device_id is niet het ID van deze agent"));
  }
  if (d.Mode != identity.Mode) {
    return fail(reject("C8", "wrong_mode", "mode {} past niet bij deze agent ({})", Quote(d.Mode), identity.Mode));
  }
  // Unattended needs both a passkey proof and the unattended right. The right comes from the
  // bundle or, for an approved credential, from every link of its chain.
  if (d.Mode == "unattended") {
    if (v.ProofType != kProofWebAuthnES256) {
      return fail(reject("C8", "proof_type", "een Wendrix-sessie vraagt een passkey (webauthn-es256)"));
    }
    if (!v.Credential->Unattended) {
      return fail(reject("C8", "proof_type",
                         "deze sleutel mag geen Wendrix-sessies starten (unattended staat niet in de bundel of de "
                         "goedkeuring)"));
    }
  }

  // The nonce, consumed only now that everything before it holds.
  if (nonces == nullptr || !nonces->Consume(d.AgentNonce)) {
    return fail(reject("C9", "nonce_invalid", "nonce onbekend, verlopen of al gebruikt"));
  }

  // The console's DTLS fingerprints.
  if (input.SDP.size() > kMaxOfferSDP) return fail(reject("C10", "fingerprint_mismatch", "SDP te groot"));
  auto fps = SDPFingerprints(input.SDP);
  if (!fps) return fail(reject("C10", "fingerprint_mismatch", "{}", fps.error().text()));
  for (const auto& fp : *fps) {
    // The four-iterator form of equal also compares lengths, so a fingerprint of another size
    // counts as different.
    if (!std::equal(fp.begin(), fp.end(), d.ConsoleFP.Value.begin(), d.ConsoleFP.Value.end())) {
      return fail(reject("C10", "fingerprint_mismatch", "fingerprint in de offer is niet console_fp"));
    }
  }
  return out;
}

}  // namespace orvanta::trust
