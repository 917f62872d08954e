#pragma once
// The check list of the ICE agent: the remote candidates and the pairs they make with our
// local ones, the connectivity checks (paced, retransmitted), the answers to the peer's
// checks (credentials, role conflicts, USE-CANDIDATE, peer-reflexive candidates),
// nomination and the selected pair, consent freshness and keep-alives, and the ICE state.
// It owns no socket and no timer: datagrams go out through an IceSender, come in through
// OnDatagram, and the owner calls OnTimer every kPacing; every call takes the time, so it
// runs as well on a fake clock. Not thread-safe: the owner calls it from one thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/ice_settings.h"
#include "rtc/layers/ice_candidate.h"
#include "rtc/layers/ice_sender.h"
#include "rtc/layers/net_util.h"
#include "rtc/layers/stun.h"
#include "rtc/layers/stun_retransmit.h"

namespace orvanta::rtc {

enum class IceState { New, Checking, Connected, Disconnected, Failed, Closed };

struct IcePairStats {
  std::string id, state;
  bool nominated = false;
  Candidate local, remote;
};

class IceChecklist {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Remote candidates kept per session, learnt peer-reflexive ones included; later ones
  // are ignored.
  static constexpr int kMaxRemoteCandidates = 256;
  // Each remote candidate pairs with our host candidates and our relay candidate.
  static constexpr size_t kMaxPairs = 4 * kMaxRemoteCandidates;
  // Checks go out at most one per kPacing; OnTimer is due as often. A triggered check (the
  // peer's check asks for one) goes out at once when the pacing allows it, not at the next
  // OnTimer.
  static constexpr std::chrono::milliseconds kPacing{50};

  // sender outlives the check list.
  IceChecklist(const IceSettings& settings, IceSender& sender);
  IceChecklist(const IceChecklist&) = delete;
  IceChecklist& operator=(const IceChecklist&) = delete;

  // Called synchronously from the calls below, never after Close.
  std::function<void(IceState)> on_state;
  // Every non-STUN datagram from the remote side of a pair whose checks succeeded.
  std::function<void(std::span<const uint8_t>)> on_packet;

  const std::string& local_ufrag() const { return lufrag_; }
  const std::string& local_pwd() const { return lpwd_; }
  void SetRemoteCredentials(std::string ufrag, std::string pwd);

  // A local candidate, found by gathering on the given base. Host and relay candidates
  // pair with the remote ones; a server-reflexive one does not (its checks would leave
  // from its base, where the host candidate already pairs).
  void AddLocal(const Candidate& c, int base);
  // Any time after SetRemoteCredentials; unusable candidates are ignored.
  void AddRemoteCandidate(const Candidate& c);
  // The base is gone (a relay lost its allocation): its pairs fail.
  void FailBase(int base);

  // A datagram that arrived on the base from `from` (not from a STUN or TURN server).
  void OnDatagram(int base, const Endpoint4& from, std::span<const uint8_t> data, TimePoint now);
  // Retransmissions, the next check, consent and keep-alives, the time-outs of the states.
  void OnTimer(TimePoint now);

  // Sends on the selected pair; an error when there is none or consent was lost.
  Error Send(std::span<const uint8_t> datagram, TimePoint now);
  // New local credentials; the remote ones, the remote candidates, the pairs and the
  // checks of the old round are dropped, and the selected pair stays in use (answering
  // with the old credentials) until a new one is nominated.
  void Restart(TimePoint now);
  // Test peers only: the controlling role (checks carry ICE-CONTROLLING and the first pair
  // that succeeds is nominated with USE-CANDIDATE).
  void SetControlling(bool controlling);
  // No callbacks, checks or sends afterwards; the state becomes Closed.
  void Close();

  std::optional<IcePairStats> SelectedPair() const;
  IceState state() const { return state_; }

 private:
  enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };

  struct LocalCand {
    Candidate c;
    int base = -1;
    Endpoint4 addr;       // host candidates: the base's address
    bool relayed = false;  // relay candidates reach any remote address
  };
  struct RemoteCand {
    Candidate c;
    Endpoint4 addr;
  };
  struct Pair {
    int local = -1, remote = -1;
    uint64_t priority = 0;
    PairState state = PairState::Frozen;
    bool nominated = false;
    bool nominate_on_success = false;  // controlled: the peer sent USE-CANDIDATE before our check succeeded
    bool want_nominate = false;        // controlling: send USE-CANDIDATE on the next check
    std::string id;
  };
  enum class TxnKind { Check, Consent };
  struct Txn {
    TxnKind kind = TxnKind::Check;
    int pair = -1;
    int base = -1;
    Endpoint4 to;
    std::vector<uint8_t> wire;
    std::string key;  // the remote password the request was signed with
    bool use_candidate = false;
    StunRetransmit retransmit;
  };
  struct Selected {
    int pair = -1;  // -1 after a restart until a new pair is nominated
    int base = -1;
    Endpoint4 remote;
    IcePairStats stats;
    std::string lufrag, lpwd, rufrag, rpwd;
    TimePoint last_rx, last_consent, next_consent, last_sent;
    bool consent_in_flight = false;
  };

  void SetState(IceState s);
  int AddRemote(Candidate c, const Endpoint4& addr);
  int FindPair(int l, int r) const;
  int AddPair(int l, int r);
  std::string PairFoundation(const Pair& p) const;
  int LocalForBase(int b) const;
  void SwitchRole(bool to_controlling);
  bool ValidSource(int b, const Endpoint4& from) const;
  void NoteReceived(int b, const Endpoint4& from, TimePoint now);
  void SendError(int b, const Endpoint4& to, const StunMessage& req, int code, std::string_view reason,
                 std::span<const uint8_t> key = {}, std::span<const uint16_t> unknown = {});
  void OnCheckRequest(int b, const Endpoint4& from, const StunMessage& req, TimePoint now);
  void OnCheckResponse(int b, const Endpoint4& from, const StunMessage& msg, TimePoint now);
  bool AnyNominated() const;
  void Nominate(int p, TimePoint now);
  std::chrono::milliseconds ConsentInterval() const;
  void StartTxn(const TransactionId& tid, Txn t, int max_sends, TimePoint now);
  StunMessage CheckRequest(const std::string& remote_ufrag, const std::string& local_ufrag, int base) const;
  bool SendCheck(int p, TimePoint now);
  void SendConsent(TimePoint now);
  void Retransmit(TimePoint now);
  void RunChecks(TimePoint now);
  void Freshness(TimePoint now);

  IceSettings settings_;
  IceSender& sender_;
  bool closed_ = false;
  bool controlling_ = false;
  uint64_t tiebreaker_ = 0;
  std::string lufrag_, lpwd_, rufrag_, rpwd_;
  IceState state_ = IceState::New;
  TimePoint checking_since_{};
  TimePoint last_check_sent_{};
  int next_remote_id_ = 0;

  std::vector<LocalCand> locals_;
  std::vector<RemoteCand> remotes_;
  std::vector<Pair> pairs_;
  std::deque<int> triggered_;
  std::map<TransactionId, Txn> txns_;
  std::optional<Selected> sel_;
};

}  // namespace orvanta::rtc
