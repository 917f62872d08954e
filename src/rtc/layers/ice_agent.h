#pragma once
// The ICE agent of the answering side: full ICE in the controlled role over UDP/IPv4, with
// host, server-reflexive (STUN), relay (TURN over UDP or over TLS, relaying UDP) and
// peer-reflexive candidates, consent freshness and ICE restart. Everything runs on the
// owner's io_context thread, without blocking.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/ice_settings.h"
#include "rtc/layers/ice_candidate.h"
#include "rtc/layers/ice_checklist.h"

namespace boost::asio {
class io_context;
}

namespace orvanta::rtc {

// The owner of the two halves: gathering (IceGatherer: sockets, servers, candidates) and
// the check list (IceChecklist: pairs, checks, nomination, consent, states), wired
// together and ticked on the io_context.
class IceAgent {
 public:
  // Remote candidates kept per session, learnt peer-reflexive ones included; later ones
  // are ignored.
  static constexpr int kMaxRemoteCandidates = IceChecklist::kMaxRemoteCandidates;

  // Every time-out (checks, consent, states, server transactions) is measured on clock; the
  // agent looks at it every IceChecklist::kPacing of real time. clock outlives the agent.
  IceAgent(boost::asio::io_context& io, IceSettings settings, std::optional<IceServer> server,
           Clock& clock = SystemClock());
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Callbacks, set before Gather(); called on the I/O thread.
  std::function<void(std::optional<Candidate>)> on_candidate;  // nullopt once, at the end of gathering
  std::function<void(IceState)> on_state;
  // Every non-STUN datagram from the remote side of a pair whose checks succeeded (DTLS,
  // SRTP, SRTCP; TURN Data indications already unwrapped).
  std::function<void(std::span<const uint8_t>)> on_packet;

  const std::string& local_ufrag() const;
  const std::string& local_pwd() const;
  void SetRemoteCredentials(std::string ufrag, std::string pwd);
  // Starts gathering host, server-reflexive and relay candidates.
  void Gather();
  // Any time after SetRemoteCredentials; unusable candidates are ignored.
  void AddRemoteCandidate(const Candidate& c);
  // Sends on the selected (nominated) pair; an error when there is none. Never blocks: a
  // datagram that would block is dropped.
  Error Send(std::span<const uint8_t> datagram);
  // New ufrag/pwd and a new round of gathering; the old selected pair stays in use until a
  // new one is nominated. The remote credentials and candidates of the old round are
  // dropped: call SetRemoteCredentials and AddRemoteCandidate for the new round afterwards.
  void Restart();
  std::optional<IcePairStats> SelectedPair() const;
  // TURN Refresh with lifetime 0, sockets closed; no callback afterwards.
  void Close();

  IceState state() const;
  // Test peers only: take the controlling role (checks carry ICE-CONTROLLING and the first
  // pair that succeeds is nominated with USE-CANDIDATE). The agent itself always answers
  // offers and stays controlled.
  void SetControlling(bool controlling);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::rtc
