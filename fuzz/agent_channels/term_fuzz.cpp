// "term" channel messages of any content, over a scripted shell that echoes its input:
// control messages as text, keystrokes as binary (channel_records.h). Every message sent
// is valid and within its size, and once the session is gone no shell is left open.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "channel_records.h"
#include "agent/channels/term.h"
#include "json/json.h"
#include "protocol/files.h"
#include "testplat/channels.h"
#include "testplat/shell.h"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  auto shell = std::make_shared<testplat::ScriptedShell>();
  auto tx = std::make_shared<testplat::RecordingSender>();
  std::stop_source done;
  {
    agent::TermSession session(shell, tx, [](std::string_view) {}, done.get_token(), clock);
    FeedChannelRecords(session, std::span<const uint8_t>(data, size));
  }  // closes the shell and waits for its pump
  for (const auto& term : shell->Started()) {
    if (!term->Closed()) std::abort();
  }
  for (const auto& m : tx->Messages()) {
    if (m.binary) {
      if (m.data.empty() || m.data.size() > agent::kTermPiece) std::abort();
      continue;
    }
    protocol::TermMsg msg;
    if (json::DecodeStrict(m.data, msg, protocol::TermMsg::kRequired)) std::abort();
  }
  return 0;
}
