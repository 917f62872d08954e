/*
 * Parses and validates a session descriptor. It applies a size limit to the raw text, decodes the
 * JSON strictly with every field required, then checks one rule per field. The first rule that
 * fails is returned as its error text.
 */
#include "trust/descriptor.h"

#include "base/base64url.h"
#include "base/rfc3339.h"
#include "trust/bundle.h"

namespace orvanta::trust {

// Both parts are checked together: the alg must be exactly lowercase sha-256 and the value exactly
// 32 bytes.
Error Fingerprint::Validate() const {
  if (Alg != "sha-256" || Value.size() != 32) return Error("fingerprint is geen sha-256 van 32 bytes");
  return Error();
}

Result<Descriptor> ParseDescriptor(std::string_view data) {
  // Checked on the raw text before any decoding; exactly kMaxDescriptor bytes still passes.
  if (data.size() > kMaxDescriptor) return Fail("descriptor te groot");
  Descriptor d;
  // The listed names are the required fields, so a missing one fails here.
  if (auto err = json::DecodeStrict(data, d,
                                    {"type", "v", "session_id", "mode", "target", "operator", "credential_id",
                                     "agent_nonce", "console_fp", "created"})) {
    return Fail(err);
  }
  if (d.Type != "orvanta.session" || d.V != 1) return Fail("type of v klopt niet");
  if (d.SessionID.size() != 16) return Fail("session_id moet 16 bytes zijn");
  if (d.Mode != "attended" && d.Mode != "unattended") return Fail("mode onbekend");
  // Equal emptiness means both members are set or neither is, and both cases are refused.
  if (d.Target.AgentKey.empty() == d.Target.DeviceID.empty()) {
    return Fail("target moet precies één van agent_key en device_id bevatten");
  }
  if (d.Target.AgentKey.size() > 512) return Fail("agent_key te lang");
  if (!d.Target.DeviceID.empty()) {
    // The device ID must decode to exactly 16 bytes. A string that decodes to another length is
    // refused too.
    auto id = DecodeB64(d.Target.DeviceID);
    if (!id || id->size() != 16) return Fail("device_id ongeldig");
  }
  if (!validOperatorID(d.Operator)) return Fail("operator ongeldig");
  if (d.CredentialID.empty() || d.CredentialID.size() > 1023) return Fail("credential_id ongeldig");
  if (d.AgentNonce.size() != 32) return Fail("agent_nonce moet 32 bytes zijn");
  if (auto err = d.ConsoleFP.Validate()) return Fail(err);
  // Only the format is checked. created is not compared with any clock, so an old time passes.
  if (!ParseUTC(d.Created)) return Fail("created is geen RFC 3339-tijd in UTC");
  return d;
}

}  // namespace orvanta::trust
