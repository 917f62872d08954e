// Addresses from outside (a release manifest's download address) pass through ParseUrl.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = orvanta::net::ParseUrl(text);
  if (url) {
    // What a parsed address puts into a request must stay on its line.
    for (char c : url->target) {
      if (c <= 0x20 || c >= 0x7f) __builtin_trap();
    }
    if (url->host.empty() || url->port == 0 || url->target.front() != '/') __builtin_trap();
    // No zone: which card it names depends on the machine.
    if (url->host.find('%') != std::string::npos) __builtin_trap();
    (void)url->HostHeader();
  }
  return 0;
}
