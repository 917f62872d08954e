/*
 * ParseApproval decodes one approval strictly against its list of expected keys, then checks
 * fields in a fixed order and returns the first failure as Dutch text, filling IssuedAt and
 * ExpiresAt along the way. ParseChain decodes the link array and checks only counts and sizes, not
 * the links' approvals or proofs. The operator-id and 180-day rules come from bundle.cpp, so
 * approvals and bundles share them.
 */
#include "trust/approval.h"

#include "base/quote.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "trust/bundle.h"

namespace orvanta::trust {

Result<Approval> ParseApproval(std::string_view data) {
  if (data.empty() || data.size() > kMaxApproval) return Fail("goedkeuring ontbreekt of is te groot");
  Approval a;
  if (auto err = json::DecodeStrict(data, a,
                                    {"type", "v", "epoch", "operator", "credential", "approver", "issued", "expires"})) {
    return Fail(err);
  }
  if (a.Type != "orvanta.approval" || a.V != 1) return Fail("type of v klopt niet");
  // Epoch must lie in 1..kMaxApprovalEpoch (2^30), both ends included.
  if (a.Epoch == 0 || a.Epoch > kMaxApprovalEpoch) return Fail("epoch ongeldig");
  if (!validOperatorID(a.Operator)) return Fail("operator ongeldig");
  if (a.Credential.ID.empty() || a.Credential.ID.size() > 1023) return Fail("credential.id ongeldig");
  if (a.Credential.Alg != "ES256") return Fail("credential.alg is " + Quote(a.Credential.Alg));
  // Only whether the parse succeeds is used; the SPKI bytes stay as given, and an encoding
  // ParseP256SPKI refuses, such as a compressed point, fails here.
  if (auto key = crypto::ParseP256SPKI(a.Credential.SPKI); !key) {
    return Fail(Error::Wrap("credential.spki", key.error()));
  }
  if (!PrintableText(a.Credential.Label, 64)) return Fail("credential.label ongeldig");
  auto issued = ParseUTC(a.Issued);
  if (!issued) return Fail("issued is geen RFC 3339-tijd in UTC");
  a.IssuedAt = *issued;
  auto expires = ParseUTC(a.Expires);
  if (!expires) return Fail("expires is geen RFC 3339-tijd in UTC");
  a.ExpiresAt = *expires;
  // Expiry must be strictly later than issue; exactly 180 days passes, one nanosecond more fails.
  if (a.ExpiresAt <= a.IssuedAt) return Fail("expires ligt niet na issued");
  if (longerThan180Days(a.IssuedAt, a.ExpiresAt)) return Fail("goedkeuring is langer dan 180 dagen geldig");
  return a;
}

Result<std::vector<ChainLink>> ParseChain(std::string_view data) {
  std::vector<ChainLink> links;
  if (auto err = json::DecodeStrictArray(data, links)) return Fail(err);
  if (links.empty() || links.size() > kMaxChainLinks) return Fail("keten moet 1 tot 3 schakels hebben");
  for (size_t i = 0; i < links.size(); ++i) {
    const auto& l = links[i];
    // Errors number links from 1, so a bad first link is reported as schakel 1.
    if (l.ApprovalB64.empty() || l.ApprovalB64.size() > kMaxApproval) {
      return Fail("schakel " + std::to_string(i + 1) + ": approval_b64 ontbreekt of is te groot");
    }
    if (l.Proof.text.empty() || l.Proof.text.size() > kMaxProof) {
      return Fail("schakel " + std::to_string(i + 1) + ": proof ontbreekt of is te groot");
    }
  }
  return links;
}

}  // namespace orvanta::trust
