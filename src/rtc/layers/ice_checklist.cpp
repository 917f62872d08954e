/*
 * Runs the ICE connectivity checks of one session: candidates live in locals_ and remotes_, and
 * each usable combination becomes a pair in pairs_ that refers to them by index. OnTimer
 * retransmits or expires the transactions in txns_, sends at most one paced check (queued
 * triggered ones first) and keeps consent on the selected pair; OnDatagram answers the peer's
 * Binding requests, matches responses to txns_ by transaction id and hands other data to
 * on_packet. Nomination copies the pair's addresses and credentials into sel_, so the selected
 * path outlives Restart, which clears the pairs. No check goes out before SetRemoteCredentials.
 */
#include "rtc/layers/ice_checklist.h"

#include <algorithm>
#include <cstdio>

#include <openssl/rand.h>

namespace orvanta::rtc {

using std::chrono::milliseconds;

namespace {

// Passed with kCheckSends or kConsentSends to StunRetransmit::Start; an expired check fails its
// pair, an expired consent only clears consent_in_flight.
constexpr milliseconds kCheckRto{500};  // first retransmission of a check
constexpr int kCheckSends = 7;
constexpr int kConsentSends = 4;

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// ICE characters: ALPHA / DIGIT / "+" / "/".
std::string RandomIceString(size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), static_cast<int>(n));
  std::string out(n, 'A');
  // kChars has 64 symbols and 256 is a multiple of 64, so raw % 64 picks each symbol equally
  // often.
  for (size_t i = 0; i < n; ++i) out[i] = kChars[raw[i] % 64];
  return out;
}

uint64_t PairPriority(uint32_t controlling, uint32_t controlled) {
  uint64_t g = controlling, d = controlled;
  // Computes 2^32 * min + 2 * max, plus 1 when the first argument is the higher. The first
  // argument is the controlling agent's candidate priority: ours when we control, the peer's
  // otherwise, so the order follows the role, not which side is local.
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace

// Each agent starts with a random tiebreaker, an 8-character ufrag and a 24-character password;
// only Restart replaces the credentials.
IceChecklist::IceChecklist(const IceSettings& settings, IceSender& sender)
    : settings_(settings), sender_(sender), tiebreaker_(RandomU64()), lufrag_(RandomIceString(8)),
      lpwd_(RandomIceString(24)) {}

void IceChecklist::SetRemoteCredentials(std::string ufrag, std::string pwd) {
  rufrag_ = std::move(ufrag);
  rpwd_ = std::move(pwd);
}

void IceChecklist::SetState(IceState s) {
  if (closed_ || state_ == s) return;
  state_ = s;
  if (on_state) on_state(s);
}

// ---- candidates and pairs ------------------------------------------------------------

void IceChecklist::AddLocal(const Candidate& c, int base) {
  if (closed_ || c.type == "srflx") return;
  // Relay candidates get no address and skip the loopback test in AddPair.
  LocalCand local{c, base, {}, c.type == "relay"};
  if (!local.relayed) local.addr = Endpoint4{ParseIpv4(c.address).value_or(0), c.port};
  locals_.push_back(std::move(local));
  int l = static_cast<int>(locals_.size()) - 1;
  // Pairs with every remote already known; AddRemote does the same from the other side, so local
  // and remote candidates may arrive in either order.
  for (size_t r = 0; r < remotes_.size(); ++r) AddPair(l, static_cast<int>(r));
}

void IceChecklist::AddRemoteCandidate(const Candidate& c) {
  // Only component 1 is used; once kMaxRemoteCandidates are kept, more are dropped.
  if (closed_ || c.component != 1 || remotes_.size() >= static_cast<size_t>(kMaxRemoteCandidates)) return;
  if (c.protocol != "udp" && c.protocol != "UDP") return;
  auto ip = ParseIpv4(c.address);
  if (!ip || *ip == 0 || c.port == 0) return;
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") return;
  if (!settings_.accept_host_and_prflx_remote && c.type != "relay") return;
  Endpoint4 addr{*ip, c.port};
  for (auto& r : remotes_) {
    if (r.addr == addr) {
      // A peer-reflexive candidate learned first keeps its pairs; it gets the signalled type.
      if (r.c.type == "prflx") {
        // Keeping the id keeps pair ids of the form CP<local>_<remote> valid for statistics.
        std::string id = r.c.id;
        r.c = c;
        r.c.id = id;
      }
      return;
    }
  }
  AddRemote(c, addr);
}

int IceChecklist::AddRemote(Candidate c, const Endpoint4& addr) {
  char id[16];
  // Ids run R1, R2 and so on; Restart does not reset the counter, so ids stay unique across
  // rounds. The returned index is the position in remotes_.
  std::snprintf(id, sizeof id, "R%d", ++next_remote_id_);
  c.id = id;
  remotes_.push_back({std::move(c), addr});
  int r = static_cast<int>(remotes_.size()) - 1;
  for (size_t l = 0; l < locals_.size(); ++l) AddPair(static_cast<int>(l), r);
  return r;
}

int IceChecklist::FindPair(int l, int r) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == l && pairs_[i].remote == r) return static_cast<int>(i);
  }
  return -1;
}

int IceChecklist::AddPair(int l, int r) {
  // Returns the existing pair, or -1 when the list is full or a host candidate and the remote
  // differ in being loopback.
  if (int p = FindPair(l, r); p >= 0) return p;
  if (pairs_.size() >= kMaxPairs) return -1;
  const LocalCand& local = locals_[l];
  // Loopback only reaches loopback.
  if (!local.relayed && local.addr.IsLoopback() != remotes_[r].addr.IsLoopback()) return -1;
  Pair p;
  p.local = l;
  p.remote = r;
  uint32_t lp = local.c.priority, rp = remotes_[r].c.priority;
  p.priority = controlling_ ? PairPriority(lp, rp) : PairPriority(rp, lp);
  p.id = "CP" + local.c.id + "_" + remotes_[r].c.id;
  std::string f = PairFoundation(p);
  // The first pair of a foundation starts Waiting; a later one starts Frozen while another of its
  // foundation is Waiting, InProgress or Succeeded, and thaws when one of them succeeds.
  bool active = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
    return PairFoundation(q) == f && q.state != PairState::Frozen && q.state != PairState::Failed;
  });
  p.state = active ? PairState::Frozen : PairState::Waiting;
  pairs_.push_back(std::move(p));
  return static_cast<int>(pairs_.size()) - 1;
}

std::string IceChecklist::PairFoundation(const Pair& p) const {
  return locals_[p.local].c.foundation + "|" + remotes_[p.remote].c.foundation;
}

// Server-reflexive candidates never enter locals_, so the first match is a host or relay
// candidate.
int IceChecklist::LocalForBase(int b) const {
  for (size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].base == b) return static_cast<int>(i);
  }
  return -1;
}

void IceChecklist::FailBase(int base) {
  for (auto& p : pairs_) {
    if (locals_[p.local].base == base) p.state = PairState::Failed;
  }
}

void IceChecklist::SwitchRole(bool to_controlling) {
  controlling_ = to_controlling;
  for (auto& p : pairs_) {
    uint32_t lp = locals_[p.local].c.priority, rp = remotes_[p.remote].c.priority;
    p.priority = controlling_ ? PairPriority(lp, rp) : PairPriority(rp, lp);
  }
}

void IceChecklist::SetControlling(bool controlling) { SwitchRole(controlling); }

// ---- incoming ------------------------------------------------------------------------

void IceChecklist::OnDatagram(int b, const Endpoint4& from, std::span<const uint8_t> data, TimePoint now) {
  if (data.empty()) return;
  if (LooksLikeStun(data)) {
    auto msg = StunMessage::Parse(data);
    if (!msg) return;
    if (msg->method != stun::kBinding) return;
    switch (msg->cls) {
      case StunClass::Request:
        OnCheckRequest(b, from, *msg, now);
        break;
      case StunClass::Success:
      case StunClass::Error:
        OnCheckResponse(b, from, *msg, now);
        break;
      case StunClass::Indication:
        NoteReceived(b, from, now);
        break;
    }
    return;
  }
  if (data[0] < 4) return;  // looks like STUN but is not
  // Non-STUN data is taken only from the selected path or from the remote side of a succeeded pair
  // on the same base.
  if (!ValidSource(b, from)) return;
  NoteReceived(b, from, now);
  if (!closed_ && on_packet) on_packet(data);
}

bool IceChecklist::ValidSource(int b, const Endpoint4& from) const {
  // The selected path comes first because after Restart its pair is gone from pairs_ while it
  // still carries data.
  if (sel_ && sel_->base == b && sel_->remote == from) return true;
  for (const auto& p : pairs_) {
    if (p.state == PairState::Succeeded && locals_[p.local].base == b && remotes_[p.remote].addr == from) return true;
  }
  return false;
}

void IceChecklist::NoteReceived(int b, const Endpoint4& from, TimePoint now) {
  // Only the selected path refreshes last_rx; Failed is not left here, only by a consent success
  // or a nomination.
  if (!sel_ || sel_->base != b || sel_->remote != from) return;
  sel_->last_rx = now;
  if (state_ == IceState::Disconnected) SetState(IceState::Connected);
}

// Callers pass no key for 420, 400 and 401, whose requests no password verified; 487 goes out with
// the password that checked the request.
void IceChecklist::SendError(int b, const Endpoint4& to, const StunMessage& req, int code, std::string_view reason,
                             std::span<const uint8_t> key, std::span<const uint16_t> unknown) {
  StunMessage resp(stun::kBinding, StunClass::Error, req.tid);
  resp.AddErrorCode(code, reason);
  if (!unknown.empty()) resp.AddUnknownAttributes(unknown);
  sender_.SendFrom(b, to, resp.Encode(key, true));
}

void IceChecklist::OnCheckRequest(int b, const Endpoint4& from, const StunMessage& req, TimePoint now) {
  auto unknown = req.UnknownRequired();
  if (!unknown.empty()) {
    SendError(b, from, req, 420, "Unknown Attribute", {}, unknown);
    return;
  }
  auto username = req.GetString(stun::kUsername);
  if (!username || !req.HasIntegrity()) {
    SendError(b, from, req, 400, "Bad Request");
    return;
  }
  // USERNAME is "<our ufrag>:<their ufrag>"; after a restart the old credentials still
  // answer for the pair that stays selected, and only there: a success elsewhere would tell
  // the peer that a pair works whose data we do not take (a console that pairs its new
  // candidates with our old credentials would move its data there).
  std::string_view name = *username;
  // With "abcd:wxyz" ours is "abcd"; without a colon ours is the whole name and the request is
  // refused below.
  size_t colon = name.find(':');
  std::string_view ours = name.substr(0, colon);
  bool current = ours == lufrag_;
  // Old credentials hold only after Restart (pair -1), on the selected pair's base and from its
  // remote address.
  bool previous =
      !current && sel_ && sel_->pair < 0 && ours == sel_->lufrag && sel_->base == b && sel_->remote == from;
  const std::string& pwd = current ? lpwd_ : (previous ? sel_->lpwd : lpwd_);
  if ((!current && !previous) || colon == std::string_view::npos || !req.CheckIntegrity(AsBytes(pwd))) {
    SendError(b, from, req, 401, "Unauthorized");
    return;
  }
  // No local candidate on this base (host candidates switched off): stay silent.
  int l = LocalForBase(b);
  if (l < 0) return;
  // Role conflict.
  if (!controlling_ && req.Has(stun::kIceControlled)) {
    SendError(b, from, req, 487, "Role Conflict", AsBytes(pwd));
    return;
  }
  if (controlling_ && req.Has(stun::kIceControlling)) {
    // An equal or higher tiebreaker keeps the controlling role; a request with no readable value
    // counts as 0 and so always gets 487. A lower one makes us controlled and the check is
    // answered.
    if (tiebreaker_ >= req.GetU64(stun::kIceControlling).value_or(0)) {
      SendError(b, from, req, 487, "Role Conflict", AsBytes(pwd));
      return;
    }
    SwitchRole(false);
  }
  StunMessage resp(stun::kBinding, StunClass::Success, req.tid);
  resp.AddXorAddress(stun::kXorMappedAddress, from);
  sender_.SendFrom(b, from, resp.Encode(AsBytes(pwd), true));
  if (sel_ && sel_->base == b && sel_->remote == from) NoteReceived(b, from, now);
  // A check under the old credentials is answered and nothing more: no candidate is learnt and no
  // pair is queued.
  if (previous) return;

  // Find or learn the remote candidate.
  int r = -1;
  for (size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].addr == from) r = static_cast<int>(i);
  }
  if (r < 0) {
    // A new source becomes a peer-reflexive remote only if the setting allows it and the cap is
    // not reached; otherwise the success above is the only answer.
    if (!settings_.accept_host_and_prflx_remote || remotes_.size() >= static_cast<size_t>(kMaxRemoteCandidates)) return;
    Candidate c;
    c.type = "prflx";
    c.address = from.IpText();
    c.port = from.port;
    // Without PRIORITY the default is CandidatePriority(110, 65535) = 110 << 24 | 0xFFFFFF =
    // 1862270975.
    c.priority = req.GetU32(stun::kPriority).value_or(CandidatePriority(kTypePrefPrflx, 65535));
    // A random foundation matches no other pair's, so the new pairs start Waiting.
    c.foundation = RandomIceString(8);
    r = AddRemote(std::move(c), from);
  }
  int p = FindPair(l, r);
  if (p < 0) p = AddPair(l, r);
  // AddPair refuses at kMaxPairs or on a loopback mismatch; then no triggered check follows.
  if (p < 0) return;
  Pair& pair = pairs_[p];
  bool use_candidate = req.Has(stun::kUseCandidate) && !controlling_;
  if (pair.state == PairState::Succeeded) {
    if (use_candidate) Nominate(p, now);
    return;
  }
  if (use_candidate) pair.nominate_on_success = true;
  // A pair with a check in flight is not queued again; that check's response decides it.
  if (pair.state != PairState::InProgress) {
    pair.state = PairState::Waiting;
    if (std::find(triggered_.begin(), triggered_.end(), p) == triggered_.end()) triggered_.push_back(p);
    RunChecks(now);  // the triggered check, now when the pacing allows
  }
}

void IceChecklist::OnCheckResponse(int b, const Endpoint4& from, const StunMessage& msg, TimePoint now) {
  auto it = txns_.find(msg.tid);
  if (it == txns_.end()) return;
  Txn& t = it->second;
  if (t.base != b || t.to != from) return;  // not symmetric: ignore
  // The password stored at sending is used, so the check does not depend on later changes to
  // rpwd_.
  if (!msg.CheckIntegrity(AsBytes(t.key))) return;
  Txn done = std::move(t);
  txns_.erase(it);
  if (done.kind == TxnKind::Consent) {
    if (sel_ && sel_->base == b && sel_->remote == from) {
      sel_->consent_in_flight = false;
      // Only a success refreshes consent; an error frees the slot, and consent is lost once
      // failed_timeout passes without a success.
      if (msg.cls == StunClass::Success) {
        sel_->last_consent = now;
        sel_->last_rx = now;
        if (state_ == IceState::Disconnected || state_ == IceState::Failed) SetState(IceState::Connected);
      }
    }
    return;
  }
  if (done.pair < 0 || done.pair >= static_cast<int>(pairs_.size())) return;
  Pair& pair = pairs_[done.pair];
  if (msg.cls == StunClass::Error) {
    auto code = msg.GetErrorCode();
    if (code && code->code == 487 && controlling_) {
      // The peer wants the controlling role: yield and check again.
      SwitchRole(false);
      pair.state = PairState::Waiting;
      triggered_.push_back(done.pair);
      return;
    }
    // Any other error, and a 487 while controlled, fails the pair.
    pair.state = PairState::Failed;
    return;
  }
  pair.state = PairState::Succeeded;
  std::string f = PairFoundation(pair);
  for (auto& q : pairs_) {
    if (q.state == PairState::Frozen && PairFoundation(q) == f) q.state = PairState::Waiting;
  }
  if (controlling_) {
    if (done.use_candidate) {
      Nominate(done.pair, now);
    } else if (!AnyNominated()) {
      // Nothing nominated yet: the next check goes to this pair first, now with USE-CANDIDATE, so
      // the first pair to succeed is the one nominated.
      pair.want_nominate = true;
      triggered_.push_front(done.pair);
    }
  } else if (pair.nominate_on_success) {
    Nominate(done.pair, now);
  }
}

bool IceChecklist::AnyNominated() const {
  return std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominated || p.want_nominate; });
}

void IceChecklist::Nominate(int p, TimePoint now) {
  Pair& pair = pairs_[p];
  pair.nominated = true;
  pair.want_nominate = false;
  if (!sel_ || sel_->pair != p) {
    Selected s;
    s.pair = p;
    s.base = locals_[pair.local].base;
    s.remote = remotes_[pair.remote].addr;
    s.stats = IcePairStats{pair.id, "succeeded", true, locals_[pair.local].c, remotes_[pair.remote].c};
    // Copied so that consent and answers on this path go on with these credentials after Restart
    // replaces the current ones.
    s.lufrag = lufrag_;
    s.lpwd = lpwd_;
    s.rufrag = rufrag_;
    s.rpwd = rpwd_;
    s.last_rx = s.last_consent = s.last_sent = now;
    s.next_consent = now + ConsentInterval();
    // Consent checks of the previous pair are no longer wanted.
    std::erase_if(txns_, [](const auto& kv) { return kv.second.kind == TxnKind::Consent; });
    sel_ = std::move(s);
    sender_.Selected(sel_->base, sel_->remote, now);
  }
  SetState(IceState::Connected);
}

milliseconds IceChecklist::ConsentInterval() const {
  // 0.8 to 1.2 times the interval, so that checks of many agents do not line up.
  auto base = settings_.consent_interval.count();
  // jitter is -200..200 per mille: with a 5000 ms setting and jitter -200 the wait is 5000 + 5000
  // * -200 / 1000 = 4000 ms; max keeps it at least 1 ms.
  auto jitter = static_cast<int64_t>(RandomU64() % 401) - 200;
  return milliseconds(std::max<int64_t>(1, base + base * jitter / 1000));
}

// ---- outgoing checks -----------------------------------------------------------------

void IceChecklist::StartTxn(const TransactionId& tid, Txn t, int max_sends, TimePoint now) {
  t.retransmit.Start(now, kCheckRto, max_sends);
  sender_.SendFrom(t.base, t.to, t.wire);
  txns_[tid] = std::move(t);
}

StunMessage IceChecklist::CheckRequest(const std::string& remote_ufrag, const std::string& local_ufrag,
                                       int base) const {
  StunMessage req(stun::kBinding, StunClass::Request, NewTransactionId());
  // The peer's ufrag comes first, matching how incoming USERNAME is split into ours and theirs.
  req.AddString(stun::kUsername, remote_ufrag + ":" + local_ufrag);
  // PRIORITY is what a peer-reflexive candidate learnt from this check would get: on base 2,
  // CandidatePriority(110, 65533) = 1862270463.
  uint32_t local_pref = 65535 - static_cast<uint32_t>(base);
  req.AddU32(stun::kPriority, CandidatePriority(kTypePrefPrflx, local_pref));
  if (controlling_) {
    req.AddU64(stun::kIceControlling, tiebreaker_);
  } else {
    req.AddU64(stun::kIceControlled, tiebreaker_);
  }
  return req;
}

bool IceChecklist::SendCheck(int p, TimePoint now) {
  Pair& pair = pairs_[p];
  int b = locals_[pair.local].base;
  const Endpoint4& to = remotes_[pair.remote].addr;
  switch (sender_.PrepareCheck(b, to, now)) {
    case IceSender::Path::Failed:
      pair.state = PairState::Failed;
      return false;
    case IceSender::Path::Pending:
      return false;  // checked again once the way is open
    case IceSender::Path::Ready:
      break;
  }
  StunMessage req = CheckRequest(rufrag_, lufrag_, b);
  bool use = controlling_ && pair.want_nominate;
  if (use) req.AddEmpty(stun::kUseCandidate);
  Txn t;
  t.kind = TxnKind::Check;
  t.pair = p;
  t.base = b;
  t.to = to;
  // Kept in the transaction so the response is verified with the key the request was signed with.
  t.key = rpwd_;
  t.use_candidate = use;
  t.wire = req.Encode(AsBytes(rpwd_), true);
  // A newer check on the same pair replaces the older one.
  std::erase_if(txns_, [p](const auto& kv) { return kv.second.kind == TxnKind::Check && kv.second.pair == p; });
  StartTxn(req.tid, std::move(t), kCheckSends, now);
  pair.state = PairState::InProgress;
  last_check_sent_ = now;
  return true;
}

void IceChecklist::SendConsent(TimePoint now) {
  // Needs sel_; uses only the selected path's copied credentials and addresses, so it works after
  // Restart cleared pairs_.
  Selected& s = *sel_;
  StunMessage req = CheckRequest(s.rufrag, s.lufrag, s.base);
  Txn t;
  t.kind = TxnKind::Consent;
  t.pair = s.pair;
  t.base = s.base;
  t.to = s.remote;
  t.key = s.rpwd;
  t.wire = req.Encode(AsBytes(s.rpwd), true);
  StartTxn(req.tid, std::move(t), kConsentSends, now);
  s.consent_in_flight = true;
  s.last_sent = now;
}

void IceChecklist::OnTimer(TimePoint now) {
  if (closed_) return;
  Retransmit(now);
  RunChecks(now);
  Freshness(now);
}

void IceChecklist::Retransmit(TimePoint now) {
  auto expired = RetransmitDue(txns_, now, [this](const Txn& t) { sender_.SendFrom(t.base, t.to, t.wire); });
  // Each returned id is given up: an expired consent frees its slot, an expired check fails its
  // pair if still InProgress.
  for (const auto& tid : expired) {
    auto it = txns_.find(tid);
    if (it == txns_.end()) continue;
    Txn t = std::move(it->second);
    txns_.erase(it);
    if (t.kind == TxnKind::Consent) {
      if (sel_) sel_->consent_in_flight = false;
    } else if (t.pair >= 0 && t.pair < static_cast<int>(pairs_.size()) &&
               pairs_[t.pair].state == PairState::InProgress) {
      pairs_[t.pair].state = PairState::Failed;
    }
  }
}

void IceChecklist::RunChecks(TimePoint now) {
  // Nothing happens until a remote ufrag and a pair exist; the first call with both moves New to
  // Checking and starts the failed_timeout clock.
  if (rufrag_.empty() || pairs_.empty()) return;
  if (state_ == IceState::New) {
    checking_since_ = now;
    SetState(IceState::Checking);
  }
  // At most one check per kPacing: with kPacing 50 ms, a call 30 ms after the last check sends
  // nothing.
  if (now - last_check_sent_ < kPacing) return;
  while (!triggered_.empty()) {
    int p = triggered_.front();
    triggered_.pop_front();
    // A triggered pair that cannot be sent now is dropped from the queue and the next one is
    // tried.
    if (p < static_cast<int>(pairs_.size()) && SendCheck(p, now)) return;
  }
  // Once a pair is nominated, only the peer's checks (triggered above) lead to checks.
  if (sel_ && sel_->pair >= 0) return;
  // The ordinary check: the highest-priority waiting pair, else the best frozen one.
  for (PairState want : {PairState::Waiting, PairState::Frozen}) {
    std::vector<int> order;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].state == want) order.push_back(static_cast<int>(i));
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) { return pairs_[a].priority > pairs_[b].priority; });
    for (int p : order) {
      if (SendCheck(p, now)) return;
    }
  }
}

void IceChecklist::Freshness(TimePoint now) {
  if (!sel_) {
    if (state_ == IceState::Checking && now - checking_since_ > settings_.failed_timeout) SetState(IceState::Failed);
    return;
  }
  Selected& s = *sel_;
  // Disconnected after disconnected_timeout without traffic on the selected path, Failed after
  // failed_timeout without a consent success.
  if (state_ == IceState::Connected && now - s.last_rx > settings_.disconnected_timeout) {
    SetState(IceState::Disconnected);
  }
  if ((state_ == IceState::Connected || state_ == IceState::Disconnected) &&
      now - s.last_consent > settings_.failed_timeout) {
    SetState(IceState::Failed);
  }
  // on_state may have run owner code that closed the agent.
  if (closed_ || !sel_) return;
  // A due consent check is skipped, not postponed, while one is in flight; next_consent moves on
  // either way.
  if (now >= s.next_consent) {
    s.next_consent = now + ConsentInterval();
    if (!s.consent_in_flight) SendConsent(now);
  } else if (!s.consent_in_flight && now - s.last_rx > settings_.keepalive_interval) {
    // Quiet for a while: ask at once instead of waiting for the next consent check.
    SendConsent(now);
  } else if (state_ != IceState::Failed && now - s.last_sent > settings_.keepalive_interval) {
    // A keep-alive with no transaction and no retransmission, sent when nothing went out for
    // keepalive_interval.
    StunMessage ind(stun::kBinding, StunClass::Indication, NewTransactionId());
    sender_.SendFrom(s.base, s.remote, ind.Encode({}, true));
    s.last_sent = now;
  }
}

// ---- the rest ------------------------------------------------------------------------

Error IceChecklist::Send(std::span<const uint8_t> datagram, TimePoint now) {
  if (closed_) return Error("ICE-agent is gesloten");
  if (!sel_) return Error("geen geselecteerd kandidatenpaar");
  if (state_ == IceState::Failed) return Error("geen toestemming meer van de andere kant");
  sender_.SendFrom(sel_->base, sel_->remote, datagram);
  sel_->last_sent = now;
  return Error();
}

void IceChecklist::Restart(TimePoint now) {
  if (closed_) return;
  // locals_ stay so the new remote candidates pair with them; consent transactions survive so the
  // selected path keeps its consent.
  lufrag_ = RandomIceString(8);
  lpwd_ = RandomIceString(24);
  rufrag_.clear();
  rpwd_.clear();
  pairs_.clear();
  remotes_.clear();
  triggered_.clear();
  std::erase_if(txns_, [](const auto& kv) { return kv.second.kind == TxnKind::Check; });
  // -1 marks the selected path as from the old round: its pair index is gone, the old credentials
  // still answer on it, and ordinary checks run again.
  if (sel_) sel_->pair = -1;
  checking_since_ = now;
}

void IceChecklist::Close() {
  closed_ = true;
  state_ = IceState::Closed;
  // Dropping every transaction stops retransmissions and leaves later responses unmatched.
  txns_.clear();
}

std::optional<IcePairStats> IceChecklist::SelectedPair() const {
  if (!sel_) return std::nullopt;
  return sel_->stats;
}

}  // namespace orvanta::rtc
