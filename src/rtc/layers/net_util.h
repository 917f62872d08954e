#pragma once
// Small IPv4 helpers for the ICE layer: an address-and-port value, text conversions, the
// list of this machine's IPv4 interface addresses and ".local" detection.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::rtc {

// An IPv4 address and UDP port, both in host byte order.
struct Endpoint4 {
  uint32_t ip = 0;
  uint16_t port = 0;

  std::string IpText() const;  // "a.b.c.d"
  std::string ToString() const;  // "a.b.c.d:port"
  bool IsLoopback() const { return (ip >> 24) == 127; }
  friend auto operator<=>(const Endpoint4&, const Endpoint4&) = default;
};

// Reads a dotted-quad IPv4 literal ("10.0.0.1"); nullopt for anything else, including
// host names, IPv6 and leading zeros that could be read as octal.
std::optional<uint32_t> ParseIpv4(std::string_view text);
std::string Ipv4Text(uint32_t ip);

// True for multicast-DNS names ("host.local", "HOST.LOCAL.").
bool IsMdnsName(std::string_view host);

struct InterfaceAddress {
  std::string name;
  uint32_t ip = 0;
  bool loopback = false;
};

// The IPv4 addresses of the interfaces that are up, in the system's order. Loopback
// addresses only when include_loopback is set.
std::vector<InterfaceAddress> LocalIpv4Addresses(bool include_loopback);

}  // namespace orvanta::rtc

namespace orvanta::rtc {

// One ICE server URL that this stack can use: "stun:host[:port]",
// "turn:host[:port][?transport=udp]" or "turns:host[:port][?transport=tcp]" (TURN over
// TLS, port 5349 unless given). TURN over plain TCP, IPv6 literals, ".local" names and
// malformed URLs give nullopt.
struct ServerUrl {
  bool turn = false;
  bool tls = false;  // turns:
  std::string host;
  uint16_t port = 3478;
};
std::optional<ServerUrl> ParseServerUrl(std::string_view url);

}  // namespace orvanta::rtc
