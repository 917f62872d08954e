// "draw" messages of any content, one per line: the drawer only ever sees coordinates in
// 0..65535, colours 0..3 and strokes of 1 to 32 points.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/channels/draw.h"
#include "testplat/channels.h"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One session for the whole run (its clearing worker is a thread); each input starts
  // a fresh rate window.
  static FakeClock clock;
  static testplat::RecordingDrawer d;
  static std::stop_source done;
  static agent::DrawSession s(d, done.get_token(), clock);
  clock.Advance(std::chrono::seconds(1));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    s.HandleText(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  for (const std::string& e : d.Take()) {
    std::istringstream words(e);
    std::string kind;
    words >> kind;
    std::vector<long> v;
    for (long x; words >> x;) v.push_back(x);
    if (kind == "clear") {
      if (!v.empty()) std::abort();
      continue;
    }
    // "point X Y C" or "line C X1 Y1 ...".
    const long colour = kind == "point" ? v.back() : v.front();
    if (kind == "point") v.pop_back(); else v.erase(v.begin());
    if (colour < 0 || colour > 3 || v.size() % 2 != 0 || v.empty() || v.size() > 64) std::abort();
    if (kind == "point" && v.size() != 2) std::abort();
    for (long x : v) {
      if (x < 0 || x > 65535) std::abort();
    }
  }
  return 0;
}
