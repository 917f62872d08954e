/*
 * Runs one TURN allocation as a state machine that the owner drives: Start sends an Allocate
 * without credentials, OnMessage matches answers to pending transactions by transaction id, and
 * OnTimer retransmits, times out and schedules refreshes. Every request goes through SendRequest,
 * which stores it in pending_ with its encoded bytes. Answers go to OnSuccess or OnError, and a
 * refusal or timeout ends in RequestFailed. A failed Allocate or Refresh fails the whole client,
 * while a failed permission or channel only changes that entry. Permissions and channels live in
 * maps and are refreshed on their own timers once Allocated; Close and Fail clear every pending
 * transaction.
 */
#include "rtc/layers/turn_client.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace orvanta::rtc {

namespace {
// REQUESTED-TRANSPORT carries the protocol number in its top byte, with the rest zero, so 17 (UDP)
// is shifted into bits 24 to 31.
constexpr uint32_t kUdpTransport = 17u << 24;
// Limits how many 438 answers in a row one request chain may answer with a new nonce; the count
// rides along in Pending::stale_retries across resends.
constexpr int kMaxStaleRetries = 3;
}  // namespace

TurnClient::TurnClient(std::string username, std::string password, std::function<void(std::span<const uint8_t>)> send,
                       Timing timing)
    : username_(std::move(username)), password_(std::move(password)), send_(std::move(send)), timing_(timing) {}

TurnClient::~TurnClient() {
  // OPENSSL_cleanse overwrites the password and derived key in a way that is not optimised away,
  // so they do not linger in freed memory.
  OPENSSL_cleanse(password_.data(), password_.size());
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

void TurnClient::Start(TimePoint now) {
  // Only the first call from Idle has any effect; key_ is still empty, so this Allocate goes out
  // unauthenticated and draws the server's 401.
  if (state_ != State::Idle) return;
  state_ = State::Allocating;
  SendRequest(Kind::Allocate, 0, now);
}

void TurnClient::AddCredentials(StunMessage& msg) const {
  // Before a key has been derived from a challenge, requests carry no USERNAME, REALM or NONCE.
  if (key_.empty()) return;
  msg.AddString(stun::kUsername, username_);
  msg.AddString(stun::kRealm, realm_);
  msg.AddString(stun::kNonce, nonce_);
}

// Builds, sends and records one request. wire keeps the encoded bytes so that retransmissions
// resend them unchanged under the same transaction id. authenticated records whether a key was
// present, so OnMessage knows whether to demand integrity on the success. peer_ip is used by
// permissions; peer and channel are used by ChannelBind.
void TurnClient::SendRequest(Kind kind, uint32_t peer_ip, TimePoint now, int stale_retries, const Endpoint4& peer,
                             uint16_t channel) {
  uint16_t method = kind == Kind::Allocate  ? stun::kAllocate
                    : kind == Kind::Refresh ? stun::kRefresh
                    : kind == Kind::Channel ? stun::kChannelBind
                                            : stun::kCreatePermission;
  Pending p;
  p.kind = kind;
  p.peer_ip = peer_ip;
  p.peer = peer;
  p.channel = channel;
  p.request = StunMessage(method, StunClass::Request, NewTransactionId());
  if (kind == Kind::Allocate) {
    p.request.AddU32(stun::kRequestedTransport, kUdpTransport);
    p.request.AddU32(stun::kLifetime, static_cast<uint32_t>(timing_.requested_lifetime.count()));
  } else if (kind == Kind::Refresh) {
    p.request.AddU32(stun::kLifetime, static_cast<uint32_t>(timing_.requested_lifetime.count()));
  } else if (kind == Kind::Channel) {
    // The channel number sits in the upper 16 bits and the lower 16 are zero; channel 0x4000 is
    // written as 0x40000000.
    p.request.AddU32(stun::kChannelNumber, uint32_t{channel} << 16);
    p.request.AddXorAddress(stun::kXorPeerAddress, peer);
  } else {
    // Permissions are per IP address, so the port is sent as 0.
    p.request.AddXorAddress(stun::kXorPeerAddress, Endpoint4{peer_ip, 0});
  }
  AddCredentials(p.request);
  p.authenticated = !key_.empty();
  p.wire = p.request.Encode(key_, true);
  p.rto = timing_.rto;
  // The first retransmission is due one rto after this send; OnTimer doubles the interval from
  // there.
  p.next = now + p.rto;
  p.sends = 1;
  p.stale_retries = stale_retries;
  send_(p.wire);
  pending_.emplace(p.request.tid, std::move(p));
}

bool TurnClient::OnMessage(const StunMessage& msg, TimePoint now) {
  if (msg.cls == StunClass::Indication) {
    // Indications are not transactions and are matched by method alone; outside Allocated they are
    // not for this client.
    if (msg.method != stun::kData || state_ != State::Allocated) return false;
    auto peer = msg.GetXorAddress(stun::kXorPeerAddress);
    const StunAttribute* data = msg.Find(stun::kData_);
    // A Data indication lacking its peer address or data is still reported as handled, but nothing
    // is delivered.
    if (!peer || data == nullptr) return true;
    if (on_data) on_data(*peer, data->value);
    return true;
  }
  auto it = pending_.find(msg.tid);
  // An answer whose transaction id is unknown or already settled, or a request from the server, is
  // not for this client.
  if (it == pending_.end() || msg.cls == StunClass::Request) return false;
  // The entry is removed before handling, so a handler can start a fresh request of the same kind
  // without meeting the old entry.
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (msg.cls == StunClass::Success) {
    // A success must be authenticated when the request was.
    if (p.authenticated && !msg.CheckIntegrity(key_)) {
      // A success that fails the integrity check does not settle the transaction: the request goes
      // back unchanged and keeps retransmitting, and a later genuine answer with the same id is
      // still accepted.
      pending_.emplace(msg.tid, std::move(p));
      return true;
    }
    OnSuccess(p, msg, now);
  } else {
    OnError(std::move(p), msg, now);
  }
  return true;
}

void TurnClient::OnSuccess(const Pending& p, const StunMessage& msg, TimePoint now) {
  // Answers already in flight when the client closed or failed must not revive any state.
  if (state_ == State::Closed || state_ == State::Failed) return;
  auto lifetime_of = [&](const StunMessage& m) {
    // A success without LIFETIME is taken to grant the requested lifetime.
    auto lt = m.GetU32(stun::kLifetime).value_or(static_cast<uint32_t>(timing_.requested_lifetime.count()));
    return std::chrono::seconds(lt);
  };
  // With 600 s the refresh comes at 540 s; with 100 s it comes at 50 s.
  auto schedule_refresh = [&](std::chrono::seconds lifetime) {
    // Refresh a minute before the end, or halfway for short lifetimes.
    auto lead = lifetime > std::chrono::seconds(120) ? lifetime - std::chrono::seconds(60) : lifetime / 2;
    refresh_at_ = now + lead;
  };
  switch (p.kind) {
    case Kind::Allocate: {
      auto relayed = msg.GetXorAddress(stun::kXorRelayedAddress);
      if (!relayed) {
        Fail(Error("TURN: geen relay-adres in het antwoord"));
        return;
      }
      relayed_ = *relayed;
      // A missing mapped address leaves a default Endpoint4 rather than failing the allocation.
      mapped_ = msg.GetXorAddress(stun::kXorMappedAddress).value_or(Endpoint4{});
      state_ = State::Allocated;
      schedule_refresh(lifetime_of(msg));
      if (on_allocated) on_allocated(relayed_, mapped_);
      // Permissions asked for before the allocation stood.
      for (auto& [ip, perm] : permissions_) {
        // Entries already in flight or installed are skipped.
        if (!perm.pending && !perm.installed) {
          perm.pending = true;
          SendRequest(Kind::Permission, ip, now);
        }
      }
      break;
    }
    case Kind::Refresh:
      schedule_refresh(lifetime_of(msg));
      break;
    case Kind::Permission: {
      // operator[] creates the entry if it is not there.
      auto& perm = permissions_[p.peer_ip];
      perm.installed = true;
      perm.pending = false;
      perm.refresh_at = now + timing_.permission_refresh;
      break;
    }
    case Kind::Channel: {
      auto& ch = channels_[p.peer];
      ch.bound = true;
      ch.pending = false;
      ch.refresh_at = now + timing_.channel_refresh;
      break;
    }
  }
}

// Pending is taken by value because a stale-nonce retry increments stale_retries before resending.
void TurnClient::OnError(Pending p, const StunMessage& msg, TimePoint now) {
  if (state_ == State::Closed || state_ == State::Failed) return;
  auto code = msg.GetErrorCode();
  // An error answer without ERROR-CODE counts as code 0 and goes straight to failure.
  int c = code ? code->code : 0;
  bool retry = false;
  // Only an unauthenticated request is challenged; a 401 to a signed request means the credentials
  // were refused and falls through to failure.
  if (c == 401 && !p.authenticated) {
    // The first request is sent without credentials; the server answers with its realm and nonce.
    auto realm = msg.GetString(stun::kRealm);
    auto nonce = msg.GetString(stun::kNonce);
    // The realm must be non-empty and both values at most 763 bytes; otherwise there is no retry
    // and the request fails with 401.
    if (realm && nonce && !realm->empty() && realm->size() <= 763 && nonce->size() <= 763) {
      realm_ = *realm;
      nonce_ = *nonce;
      key_ = LongTermKey(username_, realm_, password_);
      retry = true;
    }
  } else if (c == 438 && p.stale_retries < kMaxStaleRetries) {
    auto nonce = msg.GetString(stun::kNonce);
    if (nonce && nonce->size() <= 763) {
      nonce_ = *nonce;
      if (auto realm = msg.GetString(stun::kRealm); realm && !realm->empty() && *realm != realm_) {
        realm_ = *realm;
        key_ = LongTermKey(username_, realm_, password_);
      }
      retry = true;
      ++p.stale_retries;
    }
  }
  if (retry) {
    // The retry is a new transaction, with a new id and a fresh retransmission schedule, signed
    // with the current key and nonce.
    SendRequest(p.kind, p.peer_ip, now, p.stale_retries, p.peer, p.channel);
    return;
  }
  RequestFailed(p, Error("TURN: foutcode " + std::to_string(c)));
}

void TurnClient::OnTimeout(const Pending& p) {
  RequestFailed(p, Error(p.kind == Kind::Refresh ? "TURN: verversen mislukt" : "TURN: de server antwoordt niet"));
}

// Allocate and Refresh failures end the client, while permission and channel failures stay
// confined to their entry.
void TurnClient::RequestFailed(const Pending& p, const Error& err) {
  switch (p.kind) {
    case Kind::Allocate:
    case Kind::Refresh:
      Fail(err);
      break;
    case Kind::Permission: {
      auto& perm = permissions_[p.peer_ip];
      perm.pending = false;
      // A lapsed refresh leaves the permission to expire on the server as well.
      perm.installed = false;
      // Permit skips this address from now on, and the refresh loop in OnTimer skips it because
      // installed is false.
      perm.failed = true;
      break;
    }
    case Kind::Channel:
      // Data keeps flowing in Send indications.
      channels_.erase(p.peer);
      break;
  }
}

void TurnClient::OnTimer(TimePoint now) {
  // Idle has nothing pending, and Closed and Failed have cleared pending_, so there is nothing to
  // do.
  if (state_ == State::Closed || state_ == State::Failed || state_ == State::Idle) return;
  // Expired ids are collected and handled after the loop because OnTimeout may call Fail, which
  // clears pending_ while it is still being iterated.
  std::vector<TransactionId> expired;
  for (auto& [tid, p] : pending_) {
    if (p.next > now) continue;
    if (p.sends >= timing_.max_sends) {
      expired.push_back(tid);
      continue;
    }
    // With the default 500 ms the gaps are 500, 1000, 2000, 3200, 3200 and 3200 ms; the tick after
    // the seventh send expires the request.
    p.rto = std::min(p.rto * 2, std::chrono::milliseconds(3200));
    p.next = now + p.rto;
    ++p.sends;
    send_(p.wire);
  }
  for (const auto& tid : expired) {
    auto it = pending_.find(tid);
    // An earlier timeout in this loop may have cleared pending_ through Fail.
    if (it == pending_.end()) continue;
    Pending p = std::move(it->second);
    pending_.erase(it);
    OnTimeout(p);
    if (state_ == State::Failed) return;
  }
  if (state_ != State::Allocated) return;
  // busy compares only kind and peer_ip; a refresh always carries peer_ip 0.
  auto busy = [&](Kind kind, uint32_t ip) {
    for (const auto& [tid, p] : pending_) {
      if (p.kind == kind && p.peer_ip == ip) return true;
    }
    return false;
  };
  if (refresh_at_ <= now && !busy(Kind::Refresh, 0)) {
    // Pushing the due time out stops the refresh from being sent again on every tick while it is
    // in flight.
    refresh_at_ = now + std::chrono::hours(24);  // rescheduled by the answer
    SendRequest(Kind::Refresh, 0, now);
  }
  for (auto& [ip, perm] : permissions_) {
    if (perm.installed && perm.refresh_at <= now && !perm.pending) {
      perm.pending = true;
      // The due time moves forward at send time, so a lost answer does not make every tick resend
      // the permission; a success sets it again.
      perm.refresh_at = now + timing_.permission_refresh;
      SendRequest(Kind::Permission, ip, now);
    }
  }
  for (auto& [peer, ch] : channels_) {
    if (ch.bound && ch.refresh_at <= now && !ch.pending) {
      ch.pending = true;
      ch.refresh_at = now + timing_.channel_refresh;
      // Renewal sends ChannelBind again with the same number for the same peer.
      SendRequest(Kind::Channel, 0, now, 0, peer, ch.number);
    }
  }
}

void TurnClient::Permit(uint32_t peer_ip, TimePoint now) {
  // operator[] records the address even before allocation, and the Allocate success then requests
  // every entry that is neither pending nor installed.
  auto& perm = permissions_[peer_ip];
  // Repeated calls while installed or in flight, and any call after a refusal, send nothing.
  if (perm.installed || perm.pending || perm.failed) return;
  if (state_ != State::Allocated) return;  // asked for once the allocation stands
  perm.pending = true;
  SendRequest(Kind::Permission, peer_ip, now);
}

bool TurnClient::Permitted(uint32_t peer_ip) const {
  auto it = permissions_.find(peer_ip);
  return it != permissions_.end() && it->second.installed;
}

bool TurnClient::PermissionFailed(uint32_t peer_ip) const {
  auto it = permissions_.find(peer_ip);
  return it != permissions_.end() && it->second.failed;
}

void TurnClient::BindChannel(const Endpoint4& peer, TimePoint now) {
  // Numbers are handed out from 0x4000 upward and never reused; after 0x4FFF further binds are
  // ignored, as is a bind for a peer that already has an entry, bound or pending.
  if (state_ != State::Allocated || channels_.contains(peer) || next_channel_ > 0x4FFF) return;
  Channel ch;
  ch.number = next_channel_++;
  ch.pending = true;
  channels_[peer] = ch;
  SendRequest(Kind::Channel, 0, now, 0, peer, ch.number);
}

bool TurnClient::ChannelBound(const Endpoint4& peer) const {
  auto it = channels_.find(peer);
  return it != channels_.end() && it->second.bound;
}

bool TurnClient::OnChannelData(std::span<const uint8_t> data) {
  if (state_ != State::Allocated || data.size() < 4) return false;
  // Two big-endian bytes of channel number and two of payload length; bytes past the length are
  // padding and ignored.
  uint16_t number = static_cast<uint16_t>((data[0] << 8) | data[1]);
  size_t length = static_cast<size_t>((data[2] << 8) | data[3]);
  // Size is at least 4 here, so data.size() - 4 cannot wrap; a length that runs past the buffer is
  // refused.
  if (number < 0x4000 || number > 0x4FFF || length > data.size() - 4) return false;
  // channels_ is keyed by peer, so finding a number takes a scan, and only bound channels match.
  for (const auto& [peer, ch] : channels_) {
    if (ch.bound && ch.number == number) {
      if (on_data) on_data(peer, data.subspan(4, length));
      return true;
    }
  }
  return false;
}

void TurnClient::SendTo(const Endpoint4& peer, std::span<const uint8_t> data) {
  if (state_ != State::Allocated) return;
  // ChannelData is used only after the server confirmed the binding, and only while the length
  // fits its 16-bit field; otherwise a Send indication is used.
  if (auto it = channels_.find(peer); it != channels_.end() && it->second.bound && data.size() <= 0xFFFF) {
    std::vector<uint8_t> msg;
    msg.reserve(4 + data.size());
    msg.push_back(static_cast<uint8_t>(it->second.number >> 8));
    msg.push_back(static_cast<uint8_t>(it->second.number));
    msg.push_back(static_cast<uint8_t>(data.size() >> 8));
    msg.push_back(static_cast<uint8_t>(data.size()));
    msg.insert(msg.end(), data.begin(), data.end());
    send_(msg);
    return;
  }
  // Indications are not put in pending_ and are never retransmitted.
  StunMessage ind(stun::kSend, StunClass::Indication, NewTransactionId());
  ind.AddXorAddress(stun::kXorPeerAddress, peer);
  ind.AddBytes(stun::kData_, data);
  send_(ind.Encode());
}

void TurnClient::Close() {
  // The release is sent once; clearing pending_ means any answer to it finds no entry and is
  // refused by OnMessage.
  if (state_ == State::Allocated) {
    StunMessage req(stun::kRefresh, StunClass::Request, NewTransactionId());
    req.AddU32(stun::kLifetime, 0);
    AddCredentials(req);
    send_(req.Encode(key_, true));
  }
  state_ = State::Closed;
  pending_.clear();
}

void TurnClient::Lost(const Error& err) {
  if (state_ == State::Closed || state_ == State::Failed) return;
  Fail(err);
}

void TurnClient::Fail(const Error& err) {
  // The state is set before on_failed runs, so the callback already sees Failed.
  state_ = State::Failed;
  pending_.clear();
  if (on_failed) on_failed(err);
}

}  // namespace orvanta::rtc
