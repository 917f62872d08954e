#pragma once
// The data-channel establishment protocol (DCEP): the open and ack messages and the
// payload protocol identifiers of data-channel traffic.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvanta::rtc {

enum Ppid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum DcepType : uint8_t { kDcepAck = 0x02, kDcepOpen = 0x03 };

struct DcepOpen {
  bool ordered = true;
  std::optional<uint32_t> max_retransmits;     // partial reliability by retransmissions
  std::optional<uint32_t> max_packet_life_time;  // partial reliability by time, in ms
  uint16_t priority = 0;
  std::string label, protocol;
};

// Reads a DATA_CHANNEL_OPEN message; refuses unknown channel types and lengths that do
// not match the message.
Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> msg);
std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open);
inline std::vector<uint8_t> EncodeDcepAck() { return {kDcepAck}; }

}  // namespace orvanta::rtc
