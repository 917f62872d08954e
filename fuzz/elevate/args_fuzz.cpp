// The special modes' arguments, as a command line hands them over: blank-separated words
// after a mode word. Whatever they hold, parsing either gives a well-formed id and a
// session number in range, or one of its errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "elevate/modes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::elevate;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (words.empty()) return 0;
  const std::string mode = words.front();
  const std::vector<std::string> args(words.begin() + 1, words.end());
  for (std::string_view m : {std::string_view(mode), kModeService, kModeSystem}) {
    orvanta::Result<ModeArgs> r = ParseArgs(m, args);
    if (r && (!ValidID(r->id) || (m == kModeService && (r->session < 1 || r->session > 65535)))) std::abort();
  }
  (void)ParseSession(text);
  return 0;
}
