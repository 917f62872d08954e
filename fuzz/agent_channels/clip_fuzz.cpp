// "clip" messages of any content: records of a kind byte ('t' text, 'b' binary, 'c' one
// second passes), a length byte and the bytes. The queued content, if any, is then
// applied by the worker; whatever reaches the clipboard must pass SanitizeClip unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "agent/channels/clipboard.h"
#include "testplat/channels.h"
#include "testplat/testplat.h"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  testplat::MemClipboard cb;
  testplat::RecordingSender tx;
  testplat::TextSink out;
  std::stop_source done;
  {
    agent::ClipSession s(cb, tx, out, done.get_token(), clock);
    size_t i = 0;
    while (i + 2 <= size) {
      const uint8_t kind = data[i];
      size_t n = data[i + 1];
      if (kind == 'B') n *= 256;  // long pieces
      i += 2;
      n = std::min(n, size - i);
      const std::span<const uint8_t> body(data + i, n);
      i += n;
      if (kind == 't') {
        s.HandleText(AsText(body));
      } else if (kind == 'b' || kind == 'B') {
        s.HandleBinary(body);
      } else if (kind == 'c') {
        clock.Advance(std::chrono::seconds(1));
      }
    }
    s.Start();
    if (!clock.WaitForSleepers(1)) std::abort();  // the queued content has been applied
    done.request_stop();
  }
  for (const agent::ClipData& d : cb.Writes()) {
    auto again = agent::SanitizeClip(d);
    if (!again || again->mime != d.mime) std::abort();
    if (d.mime == "text/plain" && again->data != d.data) std::abort();
  }
  return 0;
}
