// The byte stream from a TURN server over TLS, cut into messages. The input is split into
// reads at the points its first byte chooses, and the same stream read whole must give the
// same messages.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/layers/stun.h"
#include "rtc/layers/turn_client.h"
#include "rtc/layers/turn_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::rtc;
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::span<const uint8_t> stream(data + 1, size - 1);

  // What the agent does with each message: STUN parsed, ChannelData to a client.
  TurnClient client("user", "password", [](std::span<const uint8_t>) {});
  auto collect = [&client](std::vector<std::vector<uint8_t>>& out) {
    return [&out, &client](std::span<const uint8_t> m) {
      if (m.size() > kMaxTurnStreamFrame) __builtin_trap();
      out.emplace_back(m.begin(), m.end());
      if (m[0] >= 0x40) {
        client.OnChannelData(m);
      } else if (auto msg = StunMessage::Parse(m)) {
        client.OnMessage(*msg, {});
      }
    };
  };

  std::vector<std::vector<uint8_t>> whole, pieces;
  TurnStreamReader a, b;
  bool ok_a = a.Feed(stream, collect(whole));
  bool ok_b = true;
  for (size_t i = 0; i < stream.size() && ok_b; i += step) {
    ok_b = b.Feed(stream.subspan(i, std::min(step, stream.size() - i)), collect(pieces));
  }
  if (ok_a != ok_b || whole != pieces || a.skipped() != b.skipped()) __builtin_trap();
  if (a.buffered() >= kMaxTurnStreamFrame || b.buffered() >= kMaxTurnStreamFrame) __builtin_trap();
  return 0;
}
