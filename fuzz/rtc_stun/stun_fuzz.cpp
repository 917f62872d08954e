// STUN and TURN messages from the network: reading, every accessor, the integrity check,
// and the TURN client's handling of a server's answer.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "rtc/layers/stun.h"
#include "rtc/layers/turn_client.h"

using namespace orvanta::rtc;

namespace {

// A TURN client with an allocation and a bound channel, set up once by answering its own
// requests, so that ChannelData from the server reaches the channel lookup.
TurnClient& ChannelClient() {
  static std::vector<uint8_t> last;
  static TurnClient client("u", "p", [](std::span<const uint8_t> b) { last.assign(b.begin(), b.end()); });
  static bool ready = [] {
    auto now = std::chrono::steady_clock::now();
    auto answer = [&](const std::function<void(StunMessage&)>& fill) {
      auto req = StunMessage::Parse(last);
      StunMessage resp(req->method, StunClass::Success, req->tid);
      fill(resp);
      client.OnMessage(*StunMessage::Parse(resp.Encode()), now);
    };
    client.Start(now);
    answer([](StunMessage& m) { m.AddXorAddress(stun::kXorRelayedAddress, Endpoint4{0x0A000001, 1}); });
    client.BindChannel(Endpoint4{0x0A000002, 2}, now);
    answer([](StunMessage&) {});
    return client.ChannelBound(Endpoint4{0x0A000002, 2});
  }();
  if (!ready) __builtin_trap();
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  ChannelClient().OnChannelData(in);
  auto msg = StunMessage::Parse(in);
  if (!msg) return 0;
  for (uint16_t type : {stun::kXorMappedAddress, stun::kXorPeerAddress, stun::kXorRelayedAddress}) {
    (void)msg->GetXorAddress(type);
  }
  (void)msg->GetMappedAddress();
  (void)msg->GetErrorCode();
  (void)msg->GetString(stun::kUsername);
  (void)msg->GetU32(stun::kPriority);
  (void)msg->GetU64(stun::kIceControlling);
  (void)msg->UnknownRequired();
  (void)msg->CheckIntegrity(AsBytes("key"));
  // Re-encoding what was read must give a readable message (room left for the two
  // attributes that Encode adds).
  auto again = StunMessage::Parse(msg->Encode(AsBytes("key"), true));
  if (size < 65000 && (!again || !again->CheckIntegrity(AsBytes("key")))) __builtin_trap();

  // A TURN client meeting the message as its server's answer or indication.
  TurnClient client("u", "p", [](std::span<const uint8_t>) {});
  auto now = std::chrono::steady_clock::now();
  client.Start(now);
  client.OnMessage(*msg, now);
  client.OnTimer(now + std::chrono::seconds(1));
  return 0;
}
