/*
 * Declares the approval and chain-link records with the JSON key maps the json library reads them
 * through, plus their size caps. IssuedAt and ExpiresAt have no key; ParseApproval fills them from
 * the Issued and Expires strings.
 */
#pragma once
// Approvals: a small signed document by which an approver's passkey approves another
// passkey; and the approval chain of up to three of them that an offer carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "json/json.h"

namespace orvanta::trust {

// Caps both the approval text given to ParseApproval and the byte length of each link's
// ApprovalB64 in ParseChain.
inline constexpr size_t kMaxApproval = 2'048;
inline constexpr size_t kMaxProof = 8'192;
inline constexpr size_t kMaxChainLinks = 3;

// Holds the same id, alg, spki and label as the bundle's Credential but not its unattended and
// approver flags, which an Approval carries itself.
struct ApprovedCredential {
  Bytes ID;
  std::string Alg;
  Bytes SPKI;
  std::string Label;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&ApprovedCredential::ID>("id"), json::Field<&ApprovedCredential::Alg>("alg"),
                        json::Field<&ApprovedCredential::SPKI>("spki"),
                        json::Field<&ApprovedCredential::Label>("label"));
  }
};

struct Approval {
  std::string Type;
  int64_t V = 0;
  uint64_t Epoch = 0;
  std::string Operator;
  ApprovedCredential Credential;
  bool Approver = false;
  bool Unattended = false;
  std::string Issued;
  std::string Expires;
  UtcTime IssuedAt;   // set by parsing
  UtcTime ExpiresAt;  // set by parsing

  // unattended is the only field marked kOmitEmpty and is left out of ParseApproval's required-key
  // list, so it may be absent and then stays false.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Approval::Type>("type"), json::Field<&Approval::V>("v"),
                        json::Field<&Approval::Epoch>("epoch"), json::Field<&Approval::Operator>("operator"),
                        json::Field<&Approval::Credential>("credential"),
                        json::Field<&Approval::Approver>("approver"),
                        json::Field<&Approval::Unattended>("unattended", json::kOmitEmpty),
                        json::Field<&Approval::Issued>("issued"), json::Field<&Approval::Expires>("expires"));
  }
};

struct ChainLink {
  Bytes ApprovalB64;
  // Kept as raw JSON text; ParseChain checks only its length against kMaxProof.
  json::RawValue Proof;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&ChainLink::ApprovalB64>("approval_b64"), json::Field<&ChainLink::Proof>("proof"));
  }
};

Result<Approval> ParseApproval(std::string_view data);
Result<std::vector<ChainLink>> ParseChain(std::string_view data);

}  // namespace orvanta::trust
