#pragma once
// Wake-on-LAN for the host mode: the magic packet for each requested hardware address,
// sent as UDP broadcasts to port 9 on the limited broadcast address and on the directed
// broadcast address of every IPv4 interface that can broadcast; at most one request per
// 10 seconds.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/text_log.h"
#include "base/clock.h"
#include "base/error.h"
#include "protocol/address.h"
#include "protocol/wol.h"

namespace orvanta::agent {

inline constexpr size_t kMaxWolTargets = 16;
inline constexpr uint16_t kWolPort = 9;
inline constexpr Duration kWolSpacing = std::chrono::seconds(10);
inline constexpr Duration kWolSendLimit = std::chrono::seconds(2);

using MagicPacket = std::array<uint8_t, 102>;
// Six bytes 0xFF, then the address sixteen times.
MagicPacket MakeMagicPacket(const protocol::MAC& mac);

// One network interface with its IPv4 addresses and their masks.
struct NetInterface {
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  struct Address {
    protocol::IPv4 ip{};
    protocol::IPv4 mask{};
  };
  std::vector<Address> v4;
};

// The broadcast targets ("a.b.c.d:9"): 255.255.255.255 first, then the directed
// broadcast of each IPv4 address of each interface that is up, can broadcast and is no
// loopback, at most 16 in all. nullopt interfaces (unreadable) give the first alone.
std::vector<std::string> WolTargets(const std::optional<std::vector<NetInterface>>& interfaces);

// The system's side: the interface list and one datagram.
class WolNet {
 public:
  virtual ~WolNet() = default;
  // nullopt when the list cannot be read.
  virtual std::optional<std::vector<NetInterface>> Interfaces() = 0;
  // One datagram to ip:port from a socket allowed to broadcast.
  virtual Error SendBroadcast(const protocol::IPv4& ip, uint16_t port, std::span<const uint8_t> packet) = 0;
};

// The system's interfaces and UDP sockets.
WolNet& SystemWolNet();

// Handles "wol" requests; one per process, shared by its runs (Options.OnWake), so that
// the 10-second rule holds across them. out may be null; clock and net must outlive it.
class WolSender {
 public:
  explicit WolSender(std::shared_ptr<Writer> out, Clock& clock = SystemClock(), WolNet& net = SystemWolNet());
  // Sends the packets of a request; true when at least one datagram left. A request
  // within 10 s of the last accepted one is dropped without output.
  bool Handle(const protocol::Wol& w);

 private:
  const std::shared_ptr<Writer> out_;
  Clock& clock_;
  WolNet& net_;
  std::mutex mu_;  // guards last_
  std::optional<MonoTime> last_;
};

}  // namespace orvanta::agent
