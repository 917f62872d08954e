#pragma once
// The client side of one TURN allocation (the relayed transport is UDP): long-term
// credentials (401 and 438 handling), Allocate, Refresh before the lifetime ends,
// CreatePermission refreshed before the 5-minute permission lifetime, Send and Data
// indications, channels (ChannelBind and ChannelData) for the busy peer, and Refresh with
// lifetime 0 on close. It sends through a function and is driven by OnMessage and
// OnTimer, so the owner decides about the way to the server (a UDP socket, or a TLS
// connection with its own framing) and about time.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/layers/net_util.h"
#include "rtc/layers/stun.h"

namespace orvanta::rtc {

struct TurnTiming {
  std::chrono::milliseconds rto{500};      // first retransmission
  int max_sends = 7;                       // sends per request before it fails
  std::chrono::seconds permission_refresh{240};
  std::chrono::seconds channel_refresh{540};  // channels live 10 minutes
  std::chrono::seconds requested_lifetime{600};
};

class TurnClient {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class State { Idle, Allocating, Allocated, Failed, Closed };

  using Timing = TurnTiming;

  TurnClient(std::string username, std::string password, std::function<void(std::span<const uint8_t>)> send,
             Timing timing = {});
  ~TurnClient();

  // Results, called from within OnMessage/OnTimer.
  std::function<void(const Endpoint4& relayed, const Endpoint4& mapped)> on_allocated;
  std::function<void(const Error&)> on_failed;
  std::function<void(const Endpoint4& peer, std::span<const uint8_t> data)> on_data;

  void Start(TimePoint now);
  // A STUN message from the server. Returns false when it was not for this client.
  bool OnMessage(const StunMessage& msg, TimePoint now);
  // Retransmissions, refreshes; call often (every few tens of milliseconds).
  void OnTimer(TimePoint now);

  // Asks for (and keeps refreshing) a permission for the peer's address.
  void Permit(uint32_t peer_ip, TimePoint now);
  bool Permitted(uint32_t peer_ip) const;
  // The server refused the permission or never answered; it is not asked again.
  bool PermissionFailed(uint32_t peer_ip) const;
  // Binds a channel to the peer (kept fresh) so that its data travels as ChannelData.
  void BindChannel(const Endpoint4& peer, TimePoint now);
  bool ChannelBound(const Endpoint4& peer) const;
  // Sends data to a peer through the relay: ChannelData once a channel is bound, else a
  // Send indication.
  void SendTo(const Endpoint4& peer, std::span<const uint8_t> data);
  // A ChannelData message from the server (first byte 0x40 to 0x4F). Returns false when
  // it is malformed or for an unknown channel.
  bool OnChannelData(std::span<const uint8_t> data);
  // Releases the allocation (Refresh with lifetime 0, sent once).
  void Close();
  // The connection to the server is gone (TCP or TLS): the allocation is gone with it.
  // Fails the client (on_failed) unless it was closed or had failed already.
  void Lost(const Error& err);

  State state() const { return state_; }
  const Endpoint4& relayed() const { return relayed_; }
  const Endpoint4& mapped() const { return mapped_; }

 private:
  enum class Kind { Allocate, Refresh, Permission, Channel };
  struct Pending {
    Kind kind = Kind::Allocate;
    uint32_t peer_ip = 0;
    Endpoint4 peer;  // channels
    uint16_t channel = 0;
    StunMessage request;          // without integrity
    std::vector<uint8_t> wire;
    TimePoint next;
    std::chrono::milliseconds rto{};
    int sends = 0;
    int stale_retries = 0;
    bool authenticated = false;
  };
  struct Permission {
    bool installed = false;
    bool pending = false;
    bool failed = false;
    TimePoint refresh_at;
  };

  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    TimePoint refresh_at;
  };

  void SendRequest(Kind kind, uint32_t peer_ip, TimePoint now, int stale_retries = 0,
                   const Endpoint4& peer = {}, uint16_t channel = 0);
  void AddCredentials(StunMessage& msg) const;
  void Fail(const Error& err);
  void OnSuccess(const Pending& p, const StunMessage& msg, TimePoint now);
  void OnError(Pending p, const StunMessage& msg, TimePoint now);
  void OnTimeout(const Pending& p);
  // A request that the server refused or never answered.
  void RequestFailed(const Pending& p, const Error& err);

  std::string username_, password_;
  std::function<void(std::span<const uint8_t>)> send_;
  Timing timing_;
  State state_ = State::Idle;
  std::string realm_, nonce_;
  std::vector<uint8_t> key_;
  Endpoint4 relayed_, mapped_;
  TimePoint refresh_at_{};
  std::map<TransactionId, Pending> pending_;
  std::map<uint32_t, Permission> permissions_;
  std::map<Endpoint4, Channel> channels_;
  uint16_t next_channel_ = 0x4000;
};


}  // namespace orvanta::rtc
