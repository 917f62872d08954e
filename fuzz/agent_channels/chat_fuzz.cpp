// "chat" messages of any content, one per line: every line shown is already clean, not
// empty and at most 1000 characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/channels/chat.h"
#include "base/unicode.h"
#include "protocol/channels.h"
#include "testplat/channels.h"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  testplat::ScriptedChat ui;
  testplat::RecordingSender tx;
  std::stop_source done;
  agent::ChatSession s(ui, tx, "fuzz", done.get_token(), clock);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    s.HandleText(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  for (const std::string& line : ui.Shown()) {
    if (line.empty() || RuneCount(line) > 1000 || protocol::CleanChatText(line) != line) std::abort();
  }
  return 0;
}
