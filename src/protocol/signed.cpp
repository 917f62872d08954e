/*
 * Reserves the exact total length first, so building the message allocates only once.
 */
#include "protocol/signed.h"

namespace orvanta::protocol {

Bytes SignedMessage(std::string_view label, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(label.size() + 1 + data.size());
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace orvanta::protocol
