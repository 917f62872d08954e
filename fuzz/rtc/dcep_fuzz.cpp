// Data-channel open messages from the console: read, and written back the same.

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/layers/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::rtc;
  // Only an open message that parses is checked further.
  auto open = ParseDcepOpen(std::span<const uint8_t>(data, size));
  if (!open) return 0;
  auto bytes = EncodeDcepOpen(*open);
  auto again = ParseDcepOpen(bytes);
  // Encoding and parsing again must keep the label, protocol, ordering and both reliability
  // limits; any difference stops the run.
  if (!again || again->label != open->label || again->protocol != open->protocol || again->ordered != open->ordered ||
      again->max_retransmits != open->max_retransmits || again->max_packet_life_time != open->max_packet_life_time) {
    __builtin_trap();
  }
  return 0;
}
