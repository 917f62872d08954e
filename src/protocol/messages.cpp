/*
 * Implements the two value checks declared with the message records: the form of a check code and
 * the size bounds of a renegotiation SDP.
 */
#include "protocol/messages.h"

namespace orvanta::protocol {

bool ValidCheckCode(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

orvanta::Error Renegotiate::Validate() const {
  if (SDP.empty() || SDP.size() > kMaxSDP) return orvanta::Error("reoffer ongeldig");
  return {};
}

}  // namespace orvanta::protocol
