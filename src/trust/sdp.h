#pragma once
// The DTLS certificate fingerprints of an SDP text.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvanta::trust {

using Fingerprint32 = std::array<uint8_t, 32>;

// Every "a=fingerprint:sha-256 XX:...:XX" value of sdp, in the order of its lines. Any
// other line that mentions "fingerprint" in any case is refused, and so is an SDP
// without a fingerprint.
Result<std::vector<Fingerprint32>> SDPFingerprints(std::string_view sdp);

}  // namespace orvanta::trust
