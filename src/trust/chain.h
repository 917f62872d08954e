#pragma once
// Verification of an approval chain: from an approver credential of the bundle, link by
// link, to the passkey that the offer uses.

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "trust/approval.h"
#include "trust/bundle.h"
#include "trust/reject.h"

namespace orvanta::trust {

struct ChainResult {
  const trust::Operator* Operator = nullptr;  // the bundle operator of the first approver
  trust::Credential Credential;               // the credential approved by the last link
  std::vector<Approval> Approvals;
  std::vector<Bytes> Approvers;  // the credential id that signed each link
};

// Every refusal has check "C4c"; no result comes with a refusal. now is read once by
// the caller.
Checked<ChainResult> VerifyChain(const Bundle* bundle, std::string_view chain, WallTime now);

}  // namespace orvanta::trust
