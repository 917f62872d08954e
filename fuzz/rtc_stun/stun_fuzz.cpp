// STUN and TURN messages from the network: reading, every accessor, the integrity check,
// and the TURN client's handling of a server's answer.
#include <cstddef>
#include <cstdint>

#include "rtc/stun.h"
#include "rtc/turn_client.h"

using namespace orvanta::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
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
