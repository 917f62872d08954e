// The names that go into "hello": a cleaned name is printable or "onbekend", and a
// link code is empty or ten lower-case letters and digits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "cmd/orvanta-agent/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string name = orvanta::startup::clean(input, 63);
  if (name != "onbekend" && !orvanta::PrintableText(name, 63)) std::abort();
  const std::string code = orvanta::startup::LinkTokenFromPath(input);
  if (!code.empty()) {
    if (code.size() != 10) std::abort();
    for (char c : code)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  return 0;
}
