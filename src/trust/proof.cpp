/*
 * Turns the JSON text of a passkey proof into a parsed WebAuthn ES256 assertion, then checks that
 * assertion against a key, a bundle and a challenge. parseProof works in three stages: it reads
 * only the type member through ProofType, refuses any type that ProofTypeAllowed rejects, then
 * decodes the whole proof strictly. Every refusal at this stage carries check C3.
 * verifyWebAuthnES256 then checks, in a fixed order, the signature, the client data (type, origin,
 * crossOrigin, challenge), the rpIdHash and the UP/UV flags. Each of these checks has its own
 * check id, from C5a to C5e.
 */
#include "trust/proof.h"

#include <algorithm>

#include "base/base64url.h"
#include "base/quote.h"
#include "trust/approval.h"

namespace orvanta::trust {

namespace {

// Holds just the type member, so a proof of any type can be classified before its own fields are
// decoded.
struct TypeOnly {
  std::string Type;
  static constexpr auto JsonFields() { return json::Fields(json::Field<&TypeOnly::Type>("type")); }
};

// The four client data members that verification compares. CrossOrigin starts out false.
struct ClientData {
  std::string Type;
  std::string Challenge;
  std::string Origin;
  bool CrossOrigin = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&ClientData::Type>("type"), json::Field<&ClientData::Challenge>("challenge"),
                        json::Field<&ClientData::Origin>("origin"),
                        json::Field<&ClientData::CrossOrigin>("crossOrigin"));
  }
};

}  // namespace

Result<std::string> ProofType(std::string_view raw) {
  // Length is checked before any parsing, so an empty or oversized text never reaches the JSON
  // reader.
  if (raw.empty() || raw.size() > kMaxProof) return Fail("bewijs heeft een ongeldige lengte");
  // Text with a repeated key is refused outright, so there is never a question of which "type"
  // value counts.
  if (auto names = json::checkNoDuplicateKeys(raw); !names) return Fail(names.error());
  // Ordinary decoding of the one member; whatever follows the object is not looked at.
  TypeOnly t;
  json::Reader reader(raw, /*lenient=*/true);
  if (json::Codec<TypeOnly>::Decode(reader, t, json::Mode::kLenient)) return Fail("bewijs is geen JSON-object");
  // An object without a type member gives an empty string here, and ProofTypeAllowed refuses that.
  return t.Type;
}

Result<WebAuthnES256Proof> ParseWebAuthnES256Proof(std::string_view raw) {
  WebAuthnES256Proof p;
  // Decoded strictly against exactly the five listed member names.
  if (auto err = json::DecodeStrict(raw, p,
                                    {"type", "credential_id", "authenticator_data", "client_data_json", "signature"})) {
    return Fail(err);
  }
  if (p.Type != kProofWebAuthnES256) return Fail("type klopt niet");
  // The credential id must be 1 to 1023 bytes long.
  if (p.CredentialID.empty() || p.CredentialID.size() > 1023) return Fail("credential_id ongeldig");
  // 37 bytes is the fixed head of WebAuthn authenticator data: a 32-byte rpIdHash, one flags byte
  // and a 4-byte counter. Verification indexes into these bytes directly.
  if (p.AuthenticatorData.size() < 37 || p.ClientDataJSON.empty() || p.Signature.empty()) {
    return Fail("bewijs onvolledig");
  }
  return p;
}

bool ProofTypeAllowed(std::string_view type) { return type == kProofWebAuthnES256; }

// On a refusal, value stays default-constructed, so typ and credID are empty. The three refusals
// differ only in their detail text.
Checked<parsedProof> parseProof(std::string_view raw) {
  Checked<parsedProof> out;
  auto type = ProofType(raw);
  if (!type) {
    out.reject = reject("C3", "proof_type", "bewijs: {}", type.error().text());
    return out;
  }
  if (!ProofTypeAllowed(*type)) {
    out.reject = reject("C3", "proof_type", "bewijstype {} is in deze build niet toegestaan", Quote(*type));
    return out;
  }
  auto proof = ParseWebAuthnES256Proof(raw);
  if (!proof) {
    out.reject = reject("C3", "proof_type", "bewijs van type {} is ongeldig: {}", Quote(*type), proof.error().text());
    return out;
  }
  out.value.typ = *type;
  out.value.credID = proof->CredentialID;
  out.value.webauthn = std::move(*proof);
  return out;
}

// Only one proof kind exists, so verification goes straight to the WebAuthn check.
std::optional<Reject> parsedProof::verify(const crypto::P256PublicKey& key, const Bundle& bundle,
                                          const crypto::Digest& challenge) const {
  return verifyWebAuthnES256(key, bundle, webauthn, challenge);
}

// The signature is checked first, so the client data and authenticator data are interpreted only
// after the passkey is shown to have signed them.
std::optional<Reject> verifyWebAuthnES256(const crypto::P256PublicKey& key, const Bundle& bundle,
                                          const WebAuthnES256Proof& proof, const crypto::Digest& challenge) {
  // A parsed proof always has the 37 bytes; anything shorter cannot carry a valid assertion.
  if (proof.AuthenticatorData.size() < 37) return reject("C5e", "bad_signature", "WebAuthn-handtekening klopt niet");
  crypto::Digest client_hash = crypto::Sha256(proof.ClientDataJSON);
  // WebAuthn signs the authenticator data followed by the SHA-256 of the client data JSON. Hashing
  // that concatenation gives the digest that VerifyDigest takes.
  crypto::Digest signed_hash = crypto::Sha256Hasher().Update(proof.AuthenticatorData).Update(client_hash).Final();
  if (!key.VerifyDigest(signed_hash, proof.Signature)) {
    return reject("C5e", "bad_signature", "WebAuthn-handtekening klopt niet");
  }

  std::string_view client_data = AsText(proof.ClientDataJSON);
  if (auto err = json::CheckNoDuplicateKeys(client_data)) {
    return reject("C5a", "bad_origin", "client_data_json: {}", err.text());
  }
  ClientData cd;
  if (json::DecodeLenient(client_data, cd)) return reject("C5a", "bad_origin", "client_data_json is geen JSON");
  // Only an assertion's client data is accepted. Any other type, such as "webauthn.create", is
  // refused.
  if (cd.Type != "webauthn.get") return reject("C5a", "bad_origin", "client_data_json.type is {}", Quote(cd.Type));
  // The origin must match one of the bundle's origins exactly, as a string.
  if (std::find(bundle.Origins.begin(), bundle.Origins.end(), cd.Origin) == bundle.Origins.end()) {
    return reject("C5a", "bad_origin", "origin {} staat niet in de bundel", Quote(cd.Origin));
  }
  if (cd.CrossOrigin) return reject("C5a", "bad_origin", "crossOrigin is true");
  // The challenge is compared as text, so it must be exactly the encoding that EncodeB64 produces
  // for this digest.
  if (cd.Challenge != EncodeB64(challenge)) {
    return reject("C5b", "bad_challenge", "challenge hoort niet bij deze descriptor");
  }
  crypto::Digest rp_hash = crypto::Sha256(bundle.RPID);
  // Compares the first 32 bytes of the authenticator data with the SHA-256 of the bundle's rp id.
  if (!std::equal(rp_hash.begin(), rp_hash.end(), proof.AuthenticatorData.begin())) {
    return reject("C5c", "bad_rp", "rpIdHash hoort niet bij {}", Quote(bundle.RPID));
  }
  // Byte 32 is the flags byte. The mask 0x05 requires both bit 0 (user present) and bit 2 (user
  // verified): 0x01 or 0x04 alone fails, while 0x05 or 0x45 passes.
  const uint8_t flags = proof.AuthenticatorData[32];
  if ((flags & 0x05) != 0x05) {
    return reject("C5d", "no_user_verification", "vlaggen UP en UV staan niet allebei aan");
  }
  return std::nullopt;
}

}  // namespace orvanta::trust
