/*
 * Builds a 12-byte version 2 RTP header with no CSRCs, extension or padding, puts the marker in
 * the top bit of the second byte, and appends the payload as given.
 */
#pragma once
// Test code: plain RTP packets for the media tests.

#include <cstdint>
#include <vector>

#include "rtc/layers/rtp_bytes.h"

namespace orvanta::rtc::testing {

inline std::vector<uint8_t> MakeRtp(uint8_t payload_type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                                    bool marker, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type)};
  Append16(p, sequence);
  Append32(p, timestamp);
  Append32(p, ssrc);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace orvanta::rtc::testing
