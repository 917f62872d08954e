#pragma once
// The seam between the ICE agent's two halves: what the check list needs of the local
// sockets and relays that gathering owns. A base is one place checks and data leave from:
// a bound UDP socket, or a relay's allocation, numbered by the gatherer.

#include <chrono>
#include <cstdint>
#include <span>

#include "rtc/layers/net_util.h"

namespace orvanta::rtc {

class IceSender {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Path { Ready, Pending, Failed };

  virtual ~IceSender() = default;
  // One datagram from the base to `to`. Never blocks: a datagram that would is dropped.
  virtual void SendFrom(int base, const Endpoint4& to, std::span<const uint8_t> datagram) = 0;
  // Whether a check from the base to `to` can go now. A relayed base first needs its
  // allocation and then a permission for the peer's address, asked for here: Pending
  // until it stands, Failed when the server refused it or there is no allocation.
  virtual Path PrepareCheck(int base, const Endpoint4& to, TimePoint now) = 0;
  // The selected pair now runs from the base to `remote` (through a relay it gets a
  // channel, since it carries the media).
  virtual void Selected(int base, const Endpoint4& remote, TimePoint now) = 0;
};

}  // namespace orvanta::rtc
