#pragma once
// One ICE candidate (UDP over IPv4) and its candidate-line form.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::rtc {

struct Candidate {                   // one ICE candidate, UDP IPv4
  std::string foundation;
  uint32_t component = 1;
  std::string protocol = "udp";
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;                  // "host", "srflx", "prflx", "relay"
  std::string related_address;
  uint16_t related_port = 0;
  std::string relay_protocol;        // relay candidates: "udp" or "tls", the way to the TURN server (statistics)
  std::string id;                    // unique id for statistics
  // "candidate:<foundation> 1 udp <prio> <ip> <port> typ <type> [raddr .. rport ..] generation 0"
  std::string ToSdp() const;
  // Accepts the text with or without "a=" and "candidate:"; refuses TCP, IPv6, ".local"
  // names and empty text with an error.
  static Result<Candidate> Parse(std::string_view text);
};

}  // namespace orvanta::rtc
