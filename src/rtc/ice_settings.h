#pragma once
// The ICE settings of a peer connection: the STUN/TURN server and the gathering and
// timing settings, plain values given when the connection is built.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::net {
class TestTrust;
}

namespace orvanta::rtc {

struct IceServer {                   // at most one is configured
  // Up to 4: "stun:host[:port]", "turn:host[:port][?transport=udp]",
  // "turns:host[:port][?transport=tcp]". Every TURN URL gives its own relay candidate.
  std::vector<std::string> urls;
  std::string username, credential;  // long-term credentials for TURN
};

struct IceSettings {
  bool include_loopback = false;     // gather 127.0.0.1 host candidates (tests)
  uint16_t port_min = 0, port_max = 0;  // 0 = ephemeral
  bool gather_host = true;           // false: no host candidates (tests force the relay path)
  bool accept_host_and_prflx_remote = true;  // false: only relay remote candidates are paired (relay-only tests)
  std::chrono::milliseconds disconnected_timeout{5000}, failed_timeout{25000}, consent_interval{5000};
  std::chrono::milliseconds keepalive_interval{2500};
  // Tests only: a CA trusted beside the system's roots for turns: servers (only the
  // ov::net_testing library can make one).
  std::shared_ptr<const net::TestTrust> tls_trust;
};

}  // namespace orvanta::rtc
