/*
 * Declares the descriptor's JSON shape through JsonFields lists that map each member to its key.
 * ParseDescriptor decodes with those lists and then checks each field.
 */
#pragma once
// The session descriptor: the document a technician's passkey signs to ask for a
// session with one agent.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "json/json.h"

namespace orvanta::trust {

// Limit in bytes on the descriptor text. Both ParseDescriptor and CheckOffer apply it; CheckOffer
// does so before the signature check.
inline constexpr size_t kMaxDescriptor = 4'096;

// A valid descriptor sets exactly one of the two members; kOmitEmpty leaves the empty one out of
// the JSON.
struct Target {
  Bytes AgentKey;
  std::string DeviceID;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Target::AgentKey>("agent_key", json::kOmitEmpty),
                        json::Field<&Target::DeviceID>("device_id", json::kOmitEmpty));
  }
};

// The console's DTLS fingerprint. CheckOffer compares it with every fingerprint in the offer's
// SDP.
struct Fingerprint {
  std::string Alg;
  Bytes Value;

  Error Validate() const;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Fingerprint::Alg>("alg"), json::Field<&Fingerprint::Value>("value"));
  }
};

struct Descriptor {
  std::string Type;
  // Only 1 is accepted.
  int64_t V = 0;
  Bytes SessionID;
  std::string Mode;
  trust::Target Target;
  std::string Operator;
  Bytes CredentialID;
  // Must be 32 bytes, the size of a NonceStore nonce. CheckOffer consumes it from the agent's
  // store.
  Bytes AgentNonce;
  Fingerprint ConsoleFP;
  std::string Created;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Descriptor::Type>("type"), json::Field<&Descriptor::V>("v"),
                        json::Field<&Descriptor::SessionID>("session_id"), json::Field<&Descriptor::Mode>("mode"),
                        json::Field<&Descriptor::Target>("target"), json::Field<&Descriptor::Operator>("operator"),
                        json::Field<&Descriptor::CredentialID>("credential_id"),
                        json::Field<&Descriptor::AgentNonce>("agent_nonce"),
                        json::Field<&Descriptor::ConsoleFP>("console_fp"),
                        json::Field<&Descriptor::Created>("created"));
  }
};

// Returns the first broken rule as error text. No signature and nothing about the agent is checked
// here.
Result<Descriptor> ParseDescriptor(std::string_view data);

}  // namespace orvanta::trust
