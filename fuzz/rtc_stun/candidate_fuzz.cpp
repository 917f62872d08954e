// Candidate lines and ICE server URLs from the offer and the console.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/layers/ice_candidate.h"
#include "rtc/layers/net_util.h"

using namespace orvanta::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = Candidate::Parse(text)) {
    auto again = Candidate::Parse(c->ToSdp());
    if (!again || again->address != c->address || again->port != c->port || again->type != c->type) __builtin_trap();
  }
  (void)ParseServerUrl(text);
  (void)ParseIpv4(text);
  (void)IsMdnsName(text);
  return 0;
}
