/*
 * Reads and writes the data channel open message: a 12-byte big-endian head (type, priority,
 * reliability parameter, label and protocol lengths) followed by the label and then the protocol
 * bytes.
 */
#include "rtc/layers/dcep.h"

#include <algorithm>
#include <iterator>

namespace orvanta::rtc {
namespace {

// Channel types: bit 7 is "unordered", the low bits the reliability kind.
constexpr uint8_t kReliable = 0x00, kRexmit = 0x01, kTimed = 0x02, kUnorderedBit = 0x80;

}  // namespace

Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> m) {
  if (m.size() < 12 || m[0] != kDcepOpen) return Fail("dcep: geen geldig open-bericht");
  uint8_t type = m[1];
  uint16_t priority = uint16_t(m[2] << 8 | m[3]);
  uint32_t param = uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | m[7];
  size_t label_len = size_t(m[8]) << 8 | m[9];
  size_t protocol_len = size_t(m[10]) << 8 | m[11];
  // The lengths must account for every byte: 12 + 3 + 0 = 15 bytes for a three-byte label and no
  // protocol passes, while one trailing or missing byte fails.
  if (12 + label_len + protocol_len != m.size()) return Fail("dcep: lengtes kloppen niet");
  DcepOpen open;
  open.ordered = (type & kUnorderedBit) == 0;
  // Bit 7 is masked off first, so 0x81 gives an unordered channel with param as max_retransmits;
  // any kind other than the three known ones fails, even with valid lengths.
  switch (type & ~kUnorderedBit) {
    case kReliable:
      break;
    case kRexmit:
      open.max_retransmits = param;
      break;
    case kTimed:
      open.max_packet_life_time = param;
      break;
    default:
      return Fail("dcep: onbekend kanaaltype");
  }
  open.priority = priority;
  // The protocol takes exactly the rest, since the length check has already fixed where the label
  // ends.
  open.label.assign(m.begin() + 12, m.begin() + 12 + long(label_len));
  open.protocol.assign(m.begin() + 12 + long(label_len), m.end());
  return open;
}

std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open) {
  uint8_t type = kReliable;
  uint32_t param = 0;
  // When both limits are set only max_retransmits is encoded; with neither, the channel is
  // reliable and param stays zero.
  if (open.max_retransmits) {
    type = kRexmit;
    param = *open.max_retransmits;
  } else if (open.max_packet_life_time) {
    type = kTimed;
    param = *open.max_packet_life_time;
  }
  if (!open.ordered) type |= kUnorderedBit;
  const uint8_t head[12] = {kDcepOpen,
                            type,
                            uint8_t(open.priority >> 8),
                            uint8_t(open.priority),
                            uint8_t(param >> 24),
                            uint8_t(param >> 16),
                            uint8_t(param >> 8),
                            uint8_t(param),
                            uint8_t(open.label.size() >> 8),
                            uint8_t(open.label.size()),
                            uint8_t(open.protocol.size() >> 8),
                            uint8_t(open.protocol.size())};
  std::vector<uint8_t> out(sizeof head + open.label.size() + open.protocol.size());
  std::copy(std::begin(head), std::end(head), out.begin());
  std::copy(open.label.begin(), open.label.end(), out.begin() + sizeof head);
  std::copy(open.protocol.begin(), open.protocol.end(), out.begin() + long(sizeof head + open.label.size()));
  return out;
}

}  // namespace orvanta::rtc
