#pragma once
// Passkey proofs: a WebAuthn assertion (ECDSA P-256 with SHA-256) made in the console's
// browser over a challenge that the agent derives from the signed document.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "trust/bundle.h"
#include "trust/reject.h"

namespace orvanta::trust {

inline constexpr std::string_view kProofWebAuthnES256 = "webauthn-es256";

struct WebAuthnES256Proof {
  std::string Type;
  Bytes CredentialID;
  Bytes AuthenticatorData;
  Bytes ClientDataJSON;
  Bytes Signature;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&WebAuthnES256Proof::Type>("type"),
                        json::Field<&WebAuthnES256Proof::CredentialID>("credential_id"),
                        json::Field<&WebAuthnES256Proof::AuthenticatorData>("authenticator_data"),
                        json::Field<&WebAuthnES256Proof::ClientDataJSON>("client_data_json"),
                        json::Field<&WebAuthnES256Proof::Signature>("signature"));
  }
};

// The proof's "type" member alone (empty when there is none).
Result<std::string> ProofType(std::string_view raw);
Result<WebAuthnES256Proof> ParseWebAuthnES256Proof(std::string_view raw);
bool ProofTypeAllowed(std::string_view type);

// A proof that has been parsed and can be checked against a key.
struct parsedProof {
  std::string typ;
  Bytes credID;
  WebAuthnES256Proof webauthn;

  // Nothing when the proof is key's valid assertion over challenge for bundle's
  // relying party and origins.
  std::optional<Reject> verify(const crypto::P256PublicKey& key, const Bundle& bundle,
                               const crypto::Digest& challenge) const;
};

// Refusals have check "C3", reason "proof_type".
Checked<parsedProof> parseProof(std::string_view raw);

std::optional<Reject> verifyWebAuthnES256(const crypto::P256PublicKey& key, const Bundle& bundle,
                                          const WebAuthnES256Proof& proof, const crypto::Digest& challenge);

}  // namespace orvanta::trust
