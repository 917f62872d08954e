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

// Type preferences of the candidates this stack makes, highest first.
inline constexpr uint32_t kTypePrefHost = 126;
inline constexpr uint32_t kTypePrefPrflx = 110;
inline constexpr uint32_t kTypePrefSrflx = 100;
inline constexpr uint32_t kTypePrefRelay = 0;

// A candidate's priority from its type preference and its local preference (0..65535),
// for component 1.
constexpr uint32_t CandidatePriority(uint32_t type_pref, uint32_t local_pref) {
  return (type_pref << 24) | ((local_pref & 0xFFFF) << 8) | (256 - 1);
}

}  // namespace orvanta::rtc
