#pragma once
// The passkey challenges: SHA-256 of a signed-data label, one zero byte and the document.

#include <span>
#include <string_view>

#include "crypto/crypto.h"
#include "protocol/signed.h"

namespace orvanta::trust {

// SHA-256 of label, 0x00 and document, without copying the document.
crypto::Digest LabelledDigest(std::string_view label, std::span<const uint8_t> document);

// The challenge of a session descriptor.
inline crypto::Digest Challenge(std::span<const uint8_t> descriptor) { return LabelledDigest(protocol::kLabelSession, descriptor); }
// The challenge of an approval document.
inline crypto::Digest ApprovalChallenge(std::span<const uint8_t> approval) {
  return LabelledDigest(protocol::kLabelApprove, approval);
}

}  // namespace orvanta::trust

