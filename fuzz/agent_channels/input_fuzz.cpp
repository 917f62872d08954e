// "input" messages of any content, one per line, with the secure attention sequence
// available and the clock moving: a key or button is released only while held, and
// after ReleaseAll nothing is held.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "agent/channels/input.h"
#include "testplat/channels.h"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  testplat::RecordingSASInjector inj;
  agent::InputHandler h(inj, clock);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view msg = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (msg == "~") {
      clock.Advance(std::chrono::milliseconds(700));
    } else if (msg == "!") {
      h.ReleaseAll();
    } else {
      h.Handle(msg);
    }
  }
  h.ReleaseAll();
  if (h.Limited() > h.Got()) std::abort();
  // Replays the recorded calls: "key 1e ext down" / "button l up" and so on.
  std::map<std::string, bool> held;
  for (const std::string& e : inj.Events()) {
    if (e.rfind("key ", 0) != 0 && e.rfind("button ", 0) != 0) continue;
    const size_t last = e.rfind(' ');
    const std::string what = e.substr(0, last);
    if (e.substr(last + 1) == "down") {
      held[what] = true;
    } else {
      if (!held[what]) std::abort();
      held[what] = false;
    }
  }
  for (const auto& [what, down] : held) {
    if (down) std::abort();
  }
  return 0;
}
