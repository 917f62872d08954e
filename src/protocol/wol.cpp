/*
 * Checks the address count before any address, so an empty or oversized list gets the count error;
 * otherwise the loop stops at the first bad address.
 */
#include "protocol/wol.h"

#include "protocol/address.h"

namespace orvanta::protocol {

orvanta::Error Wol::Validate() const {
  if (MACs.empty() || MACs.size() > kMaxWolMACs) return orvanta::Error("wol: aantal MAC-adressen");
  for (const std::string& mac : MACs) {
    if (!ValidMAC(mac)) return orvanta::Error("wol: MAC ongeldig");
  }
  return {};
}

}  // namespace orvanta::protocol
