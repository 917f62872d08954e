// The texts of the input, clip and control channels, and the chat clean-up.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "roundtrip.h"
#include "protocol/channels.h"
#include "protocol/control.h"
#include "base/unicode.h"

using namespace orvanta;
using namespace orvanta::protocol;

namespace {

// A record that the lenient decoder accepts must still write text that strict decoding reads back
// unchanged.
template <class T>
void Lenient(std::string_view text) {
  T rec;
  if (!json::DecodeLenient(text, rec)) fuzz::CheckRoundTrip(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Lenient<InputMsg>(text);
  Lenient<ClipMsg>(text);
  Lenient<ControlMsg>(text);
  // Whatever the input, even broken UTF-8, the cleaned chat text must be valid UTF-8 of at most
  // 1000 characters.
  const std::string clean = CleanChatText(text);
  if (!ValidUtf8(clean) || RuneCount(clean) > 1000) std::abort();
  return 0;
}
