/*
 * Walks a chain of approval links, each an approval document with a WebAuthn ES256 proof. The walk
 * starts at an approver credential in the bundle and ends at the credential the last link
 * approves. Link 1 must be signed by a bundle credential with the approver right. Each later link
 * must be signed by the credential approved in the link before it, and that approval must grant
 * approver. Every link's signature is checked over its raw approval bytes before the approval is
 * parsed. Each link must match the bundle's approval epoch and the first signer's operator.
 */
#include "trust/chain.h"

#include <algorithm>

#include "base/quote.h"
#include "crypto/crypto.h"
#include "trust/labels.h"
#include "trust/policy.h"
#include "trust/proof.h"

namespace orvanta::trust {

namespace {

// How far an approval's issued time may lie ahead of now. An approval issued 299 seconds ahead
// passes; one issued 301 seconds ahead is refused.
constexpr int64_t kIssuedSkewSeconds = 300;

// A linear search. The sets gain one entry per link, so they stay tiny.
bool Contains(const std::vector<Bytes>& set, const Bytes& b) { return std::find(set.begin(), set.end(), b) != set.end(); }

}  // namespace

Checked<ChainResult> VerifyChain(const Bundle* bundle, std::string_view chain, WallTime now_wall) {
  Checked<ChainResult> out;
  // res below is a reference into out.value that fills up link by link, so fail resets it before
  // storing the refusal.
  auto fail = [&](Reject r) {
    out.value = ChainResult{};
    out.reject = std::move(r);
    return out;
  };
  // An epoch of 0 means the bundle allows no approvals. Each link's epoch must equal the bundle's,
  // so moving the bundle to a new epoch also refuses every approval made under the old one.
  if (bundle == nullptr || bundle->ApprovalEpoch == 0) {
    return fail(reject("C4c", "approval_invalid", "goedkeuren van apparaten staat niet aan in deze bundel"));
  }
  auto links = ParseChain(chain);
  if (!links) return fail(reject("C4c", "approval_invalid", "keten: {}", links.error().text()));

  // Converted once, so every link is judged against the same instant.
  const UtcTime now = ToUtc(now_wall);
  ChainResult& res = out.value;
  std::vector<Bytes> approved_ids, approved_keys;
  for (size_t i = 0; i < links->size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    const ChainLink& link = (*links)[i];
    auto proof = ParseWebAuthnES256Proof(link.Proof.text);
    if (!proof) {
      return fail(reject("C4c", "approval_invalid", "schakel {}: geen geldig webauthn-es256-bewijs: {}", n,
                         proof.error().text()));
    }

    // Points into the bundle for link 1 and into res.Approvals for later links. It is read only
    // before this iteration's push_back, which may move the vector's elements.
    const Bytes* signer_key = nullptr;
    bool signer_unattended = false;
    if (n == 1) {
      auto found = bundle->FindCredential(proof->CredentialID);
      if (!found || !found.credential->Approver) {
        return fail(reject("C4c", "approval_invalid", "schakel 1: de goedkeurder staat niet in de bundel met approver"));
      }
      res.Operator = found.op;
      signer_key = &found.credential->SPKI;
      signer_unattended = found.credential->Unattended;
    } else {
      // Nonempty here, because each earlier iteration that got past its checks appended one
      // approval.
      const Approval& prev = res.Approvals.back();
      if (proof->CredentialID != prev.Credential.ID) {
        return fail(reject("C4c", "approval_invalid", "schakel {} is niet getekend door het credential van schakel {}",
                           n, n - 1));
      }
      if (!prev.Approver) {
        return fail(reject("C4c", "approval_invalid", "schakel {} mag niets goedkeuren (approver is false)", n - 1));
      }
      signer_key = &prev.Credential.SPKI;
      signer_unattended = prev.Unattended;
    }
    // Recorded before the signature check; any later refusal wipes it with the rest of the result.
    res.Approvers.push_back(proof->CredentialID);

    auto key = crypto::ParseP256SPKI(*signer_key);
    if (!key) {
      return fail(reject("C4c", "approval_invalid", "schakel {}: sleutel van de goedkeurder is ongeldig", n));
    }
    // The challenge covers the raw approval bytes, so the approval text is parsed only after its
    // signature has verified. A returned reject means the proof failed.
    if (auto r = verifyWebAuthnES256(*key, *bundle, *proof, ApprovalChallenge(link.ApprovalB64))) {
      return fail(reject("C4c", "approval_invalid", "schakel {}: {} ({})", n, r->Detail, r->Check));
    }
    auto approval = ParseApproval(AsText(link.ApprovalB64));
    if (!approval) return fail(reject("C4c", "approval_invalid", "schakel {}: {}", n, approval.error().text()));
    const Approval& a = *approval;
    if (a.Epoch != bundle->ApprovalEpoch) {
      return fail(reject("C4c", "approval_invalid", "schakel {} hoort bij tijdperk {}, de bundel heeft {}", n, a.Epoch,
                         bundle->ApprovalEpoch));
    }
    // res.Operator comes from link 1's signer, so every link has to name that same operator and a
    // chain cannot cross to another operator.
    if (a.Operator != res.Operator->ID) {
      return fail(reject("C4c", "approval_invalid", "schakel {} noemt operator {}, de goedkeurder is van {}", n,
                         Quote(a.Operator), Quote(res.Operator->ID)));
    }
    // Example: with now at 22:13:20 the cut-off is 22:18:20, so an approval issued at 22:18:19
    // passes.
    if (a.IssuedAt > UtcTime{now.sec + kIssuedSkewSeconds, now.nsec}) {
      return fail(reject("C4c", "approval_expired", "schakel {} is pas geldig vanaf {}", n, a.Issued));
    }
    // The test is strict, so an approval whose expiry equals now counts as expired.
    if (!(now < a.ExpiresAt)) return fail(reject("C4c", "approval_expired", "schakel {} is verlopen op {}", n, a.Expires));
    // A link may end at the same moment as the link that approved it, but not later.
    if (n > 1 && a.ExpiresAt > res.Approvals.back().ExpiresAt) {
      return fail(reject("C4c", "approval_invalid", "schakel {} geldt langer dan de goedkeurder", n));
    }
    // The unattended right can only be handed down by a signer that has it. For link 1 that signer
    // is the bundle credential; for later links it is the previous approval.
    if (a.Unattended && !signer_unattended) {
      return fail(reject("C4c", "approval_invalid", "schakel {} geeft Wendrix, maar de goedkeurder heeft die niet", n));
    }
    // A chain only adds new credentials. Approving one already in the bundle, matched by ID or by
    // key, is refused.
    if (bundle->FindCredential(a.Credential.ID) || bundle->HasSPKI(a.Credential.SPKI)) {
      return fail(reject("C4c", "approval_invalid", "schakel {} keurt een credential uit de bundel goed", n));
    }
    // Checking keys as well as IDs stops a chain from approving the same key twice under a new ID.
    if (Contains(approved_ids, a.Credential.ID) || Contains(approved_keys, a.Credential.SPKI)) {
      return fail(reject("C4c", "approval_invalid", "schakel {} keurt een credential uit de keten opnieuw goed", n));
    }
    approved_ids.push_back(a.Credential.ID);
    approved_keys.push_back(a.Credential.SPKI);
    res.Approvals.push_back(std::move(*approval));
  }

  // Nonempty, because the chain has at least one link and every link that passed appended an
  // approval.
  const Approval& last = res.Approvals.back();
  // The result copies the last approval's ID, alg, key and both rights, and adds a suffix to the
  // label that marks it as approved.
  res.Credential = Credential{last.Credential.ID, last.Credential.Alg, last.Credential.SPKI,
                              last.Credential.Label + " (goedgekeurd)", last.Unattended, last.Approver};
  return out;
}

}  // namespace orvanta::trust
