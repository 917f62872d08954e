#pragma once
// Gathering for the ICE agent: the local sockets (one UDP socket per IPv4 interface, its
// host candidate), the server-reflexive candidates a STUN server tells, the relay
// candidates of TURN allocations (over UDP, or over TLS to a turns: server), the end of
// candidates, and the datagrams in and out on all of them. Each socket or allocation is a
// base, numbered in the order found; the check list speaks to them by that number through
// IceSender. Everything runs on the io_context's thread, without blocking.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "rtc/ice_settings.h"
#include "rtc/layers/ice_candidate.h"
#include "rtc/layers/ice_sender.h"
#include "rtc/layers/net_util.h"

namespace boost::asio {
class io_context;
}

namespace orvanta::rtc {

class IceGatherer : public IceSender {
 public:
  // io and clock outlive the gatherer. OnTimer and the check list's calls take their time
  // from the same clock.
  IceGatherer(boost::asio::io_context& io, IceSettings settings, std::optional<IceServer> server,
              Clock& clock = SystemClock());
  ~IceGatherer() override;
  IceGatherer(const IceGatherer&) = delete;
  IceGatherer& operator=(const IceGatherer&) = delete;

  // Callbacks, set before Gather(); called on the I/O thread, never after Close.
  // Each local candidate as it is found, with its base.
  std::function<void(const Candidate&, int base)> on_candidate;
  // Once, when every server has answered or given up.
  std::function<void()> on_gathered;
  // A relay lost its allocation: nothing goes through its base any more.
  std::function<void(int base)> on_base_failed;
  // Every datagram that arrived on a base and is not from a STUN or TURN server (TURN
  // Data indications and channel data already unwrapped).
  std::function<void(int base, const Endpoint4& from, std::span<const uint8_t>)> on_datagram;

  // Opens the sockets and starts asking the servers; once only.
  void Gather();
  // The candidates found so far, in the order found.
  const std::vector<Candidate>& candidates() const;
  // Whether gathering has ended.
  bool gathered() const;
  // TURN refreshes and retransmissions, STUN retransmissions: call it every few tens of
  // milliseconds once gathering has started.
  void OnTimer(TimePoint now);
  // TURN Refresh with lifetime 0, sockets closed; no callback afterwards.
  void Close();

  void SendFrom(int base, const Endpoint4& to, std::span<const uint8_t> datagram) override;
  Path PrepareCheck(int base, const Endpoint4& to, TimePoint now) override;
  void Selected(int base, const Endpoint4& remote, TimePoint now) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::rtc
