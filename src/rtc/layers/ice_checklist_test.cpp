// The check list on its own: datagrams go to a recording sender, time comes from a fake
// clock, so pacing, retransmission and the limits show exactly, without sockets.

#include "rtc/layers/ice_checklist.h"

#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace orvanta::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPeerUfrag = "peer";
constexpr std::string_view kPeerPwd = "peer-password-0123456789";

struct Sent {
  int base = -1;
  Endpoint4 to;
  StunMessage msg;  // empty for a datagram that is not STUN
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
};

class RecordingSender : public IceSender {
 public:
  explicit RecordingSender(FakeClock& clock) : clock_(clock) {}

  void SendFrom(int base, const Endpoint4& to, std::span<const uint8_t> datagram) override {
    Sent s{base, to, {}, {datagram.begin(), datagram.end()}, clock_.Monotonic()};
    if (auto msg = StunMessage::Parse(datagram)) s.msg = *msg;
    sent.push_back(std::move(s));
  }
  Path PrepareCheck(int base, const Endpoint4&, TimePoint) override {
    ++prepared[base];
    auto it = paths.find(base);
    return it == paths.end() ? Path::Ready : it->second;
  }
  void Selected(int base, const Endpoint4& remote, TimePoint) override { selected.emplace_back(base, remote); }

  // The checks (binding requests) sent so far.
  std::vector<Sent> Checks() const {
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (s.msg.method == stun::kBinding && s.msg.cls == StunClass::Request && !s.bytes.empty()) out.push_back(s);
    }
    return out;
  }

  std::vector<Sent> sent;
  std::map<int, Path> paths;  // bases not listed are ready
  std::map<int, int> prepared;
  std::vector<std::pair<int, Endpoint4>> selected;

 private:
  FakeClock& clock_;
};

Candidate Remote(std::string_view ip, uint16_t port, uint32_t priority, std::string_view type = "host",
                 std::string_view foundation = "") {
  Candidate c;
  c.type = std::string(type);
  c.address = std::string(ip);
  c.port = port;
  c.priority = priority;
  c.foundation = foundation.empty() ? std::string(ip) + ":" + std::to_string(port) : std::string(foundation);
  return c;
}

Endpoint4 At(std::string_view ip, uint16_t port) { return Endpoint4{*ParseIpv4(ip), port}; }

class IceChecklistTest : public ::testing::Test {
 protected:
  IceChecklistTest() : sender_(clock_) { Make(IceSettings{}); }

  void Make(const IceSettings& settings) {
    list_ = std::make_unique<IceChecklist>(settings, sender_);
    list_->on_state = [this](IceState s) { states_.push_back(s); };
    list_->on_packet = [this](std::span<const uint8_t> d) { packets_.emplace_back(d.begin(), d.end()); };
    list_->SetRemoteCredentials(std::string(kPeerUfrag), std::string(kPeerPwd));
  }

  // A host candidate of ours on base b, as the gatherer announces it.
  void AddHost(int b, std::string_view ip, uint16_t port) {
    Candidate c = Remote(ip, port, CandidatePriority(kTypePrefHost, 65535 - uint32_t(b)));
    c.id = "L" + std::to_string(b + 1);
    list_->AddLocal(c, b);
  }

  // Moves the clock on in steps of the pacing interval, with the timer due at each.
  void Run(std::chrono::milliseconds d) {
    for (auto end = clock_.Monotonic() + d; clock_.Monotonic() < end;) {
      clock_.Advance(IceChecklist::kPacing);
      list_->OnTimer(clock_.Monotonic());
    }
  }

  void Receive(int b, const Endpoint4& from, std::span<const uint8_t> data) {
    list_->OnDatagram(b, from, data, clock_.Monotonic());
  }

  // The peer's answer to one of our checks.
  void Answer(const Sent& check, StunClass cls = StunClass::Success) {
    StunMessage resp(stun::kBinding, cls, check.msg.tid);
    if (cls == StunClass::Error) resp.AddErrorCode(487, "Role Conflict");
    resp.AddXorAddress(stun::kXorMappedAddress, Endpoint4{0x0a000001, 4000});
    Receive(check.base, check.to, resp.Encode(AsBytes(kPeerPwd), true));
  }

  // A check from the peer, as a controlling console sends it, for our current credentials
  // unless others are given. Returns our reply to it, if any.
  std::optional<StunMessage> PeerCheck(int b, const Endpoint4& from, bool use_candidate, uint32_t priority = 0x6e0000ff,
                                       std::string ufrag = {}, std::string pwd = {}) {
    StunMessage req(stun::kBinding, StunClass::Request, NewTransactionId());
    req.AddString(stun::kUsername, (ufrag.empty() ? list_->local_ufrag() : ufrag) + ":" + std::string(kPeerUfrag));
    req.AddU32(stun::kPriority, priority);
    req.AddU64(stun::kIceControlling, 1);
    if (use_candidate) req.AddEmpty(stun::kUseCandidate);
    Receive(b, from, req.Encode(AsBytes(pwd.empty() ? list_->local_pwd() : pwd), true));
    for (const auto& s : sender_.sent) {
      if (s.msg.tid == req.tid && s.msg.cls != StunClass::Request) return s.msg;
    }
    return std::nullopt;
  }

  FakeClock clock_;
  RecordingSender sender_;
  std::unique_ptr<IceChecklist> list_;
  std::vector<IceState> states_;
  std::vector<std::vector<uint8_t>> packets_;
};

// One check per pacing interval, best pair first; each check sent again after 0.5, 1, 2
// and then every 3.2 s, seven times in all; a pair whose check went unanswered fails, and
// with nothing selected the state fails once failed_timeout has passed since checking began.
TEST_F(IceChecklistTest, PacesAndRetransmitsChecksThenFails) {
  AddHost(0, "10.77.0.1", 5000);
  list_->AddRemoteCandidate(Remote("10.77.0.2", 7001, 100));
  list_->AddRemoteCandidate(Remote("10.77.0.3", 7002, 300));
  list_->AddRemoteCandidate(Remote("10.77.0.4", 7003, 200));
  auto start = clock_.Monotonic();
  Run(50ms);
  EXPECT_EQ(states_, std::vector<IceState>{IceState::Checking});
  Run(20s);

  auto checks = sender_.Checks();
  std::map<TransactionId, std::vector<std::chrono::milliseconds>> by_tid;
  std::vector<uint16_t> first_order;
  for (const auto& c : checks) {
    auto& times = by_tid[c.msg.tid];
    if (times.empty()) first_order.push_back(c.to.port);
    times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c.at - start));
    EXPECT_EQ(c.msg.GetString(stun::kUsername), std::string(kPeerUfrag) + ":" + list_->local_ufrag());
    EXPECT_TRUE(c.msg.Has(stun::kIceControlled));
    EXPECT_TRUE(c.msg.CheckIntegrity(AsBytes(kPeerPwd)));
  }
  EXPECT_EQ(first_order, (std::vector<uint16_t>{7002, 7003, 7001}));
  ASSERT_EQ(by_tid.size(), 3u);
  // The first check went out on the first tick, the next ones a pacing interval apart;
  // each is sent again on the same schedule.
  using ms = std::chrono::milliseconds;
  std::vector<ms> want = {0ms, 500ms, 1500ms, 3500ms, 6700ms, 9900ms, 13100ms};
  std::set<ms> firsts;
  for (const auto& [tid, times] : by_tid) {
    firsts.insert(times.front());
    std::vector<ms> after;
    for (ms t : times) after.push_back(t - times.front());
    EXPECT_EQ(after, want);
  }
  constexpr ms kTa = IceChecklist::kPacing;
  EXPECT_EQ(firsts, (std::set<ms>{kTa, 2 * kTa, 3 * kTa}));

  // No answer: nothing more is sent, and the state fails after 25 s.
  size_t sent = sender_.sent.size();
  Run(4s);
  EXPECT_EQ(sender_.sent.size(), sent);
  EXPECT_EQ(list_->state(), IceState::Checking);
  Run(1100ms);
  EXPECT_EQ(list_->state(), IceState::Failed);
  EXPECT_FALSE(list_->Send(AsBytes("\x17 x"), clock_.Monotonic()).ok());
}

// The peer's check with USE-CANDIDATE from an address nobody signalled: answered from the
// base it came in on, the address learnt as peer-reflexive, a triggered check back at once
// (not at the next tick), and its success nominates the pair; the sender hears which base
// and address carry the media.
TEST_F(IceChecklistTest, LearnsAndNominatesThePeersPairThroughTheSender) {
  AddHost(0, "127.0.0.1", 5000);
  AddHost(1, "10.77.0.1", 5001);
  const Endpoint4 peer = At("10.77.0.2", 9000);
  PeerCheck(1, peer, true, 0x6e123456);
  ASSERT_EQ(sender_.sent.size(), 2u);  // the answer, then our check
  const Sent answer = sender_.sent[0];
  EXPECT_EQ(answer.base, 1);
  EXPECT_EQ(answer.to, peer);
  EXPECT_EQ(answer.msg.cls, StunClass::Success);
  EXPECT_EQ(answer.msg.GetXorAddress(stun::kXorMappedAddress), peer);
  EXPECT_TRUE(answer.msg.CheckIntegrity(AsBytes(list_->local_pwd())));

  // Media before the pair succeeded is not taken.
  const uint8_t media[] = {0x17, 0xfe, 0xfd, 1};
  Receive(1, peer, media);
  EXPECT_TRUE(packets_.empty());

  auto checks = sender_.Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].at, clock_.Monotonic());
  EXPECT_EQ(checks[0].base, 1);
  EXPECT_EQ(checks[0].to, peer);
  EXPECT_TRUE(sender_.selected.empty());
  Answer(checks[0]);
  ASSERT_EQ(sender_.selected.size(), 1u);
  EXPECT_EQ(sender_.selected[0], std::make_pair(1, peer));
  EXPECT_EQ(list_->state(), IceState::Connected);
  auto pair = list_->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.type, "prflx");
  EXPECT_EQ(pair->remote.priority, 0x6e123456u);
  EXPECT_EQ(pair->local.id, "L2");

  Receive(1, peer, media);
  Receive(0, peer, media);                      // another base
  Receive(1, At("10.77.0.2", 9001), media);     // another port
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_TRUE(list_->Send(media, clock_.Monotonic()).ok());
  EXPECT_EQ(sender_.sent.back().base, 1);
  EXPECT_EQ(sender_.sent.back().to, peer);

}

// Triggered checks keep the pacing: the peer's checks on two pairs at the same moment get
// our first check back at once and the second one a pacing interval later.
TEST_F(IceChecklistTest, TriggeredChecksKeepThePacing) {
  AddHost(0, "10.77.0.1", 5000);
  const auto start = clock_.Monotonic();
  PeerCheck(0, At("10.77.0.2", 9000), false);
  PeerCheck(0, At("10.77.0.3", 9000), false);
  ASSERT_EQ(sender_.Checks().size(), 1u);
  EXPECT_EQ(sender_.Checks()[0].to, At("10.77.0.2", 9000));
  clock_.Advance(IceChecklist::kPacing - 1ms);
  list_->OnTimer(clock_.Monotonic());
  EXPECT_EQ(sender_.Checks().size(), 1u);
  clock_.Advance(1ms);
  list_->OnTimer(clock_.Monotonic());
  auto checks = sender_.Checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].to, At("10.77.0.3", 9000));
  EXPECT_EQ(checks[1].at - start, IceChecklist::kPacing);
}

// Through a relay the check waits for the permission, a refused permission fails only
// that pair, and a lost allocation fails every pair on its base.
TEST_F(IceChecklistTest, RelayedBaseWaitsForItsPathAndFailsWithIt) {
  Candidate relay = Remote("192.0.2.10", 6000, CandidatePriority(kTypePrefRelay, 65535), "relay");
  relay.id = "L1";
  list_->AddLocal(relay, 3);
  list_->AddRemoteCandidate(Remote("127.0.0.1", 7001, 200));  // a relay reaches loopback too
  list_->AddRemoteCandidate(Remote("10.77.0.2", 7002, 100));

  sender_.paths[3] = IceSender::Path::Pending;
  Run(500ms);
  EXPECT_TRUE(sender_.Checks().empty());
  EXPECT_GE(sender_.prepared[3], 10);  // asked again on every tick

  sender_.paths[3] = IceSender::Path::Ready;
  Run(50ms);
  auto checks = sender_.Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].base, 3);
  EXPECT_EQ(checks[0].to, At("127.0.0.1", 7001));
  Answer(checks[0], StunClass::Error);  // an error answer fails the pair

  // The allocation is lost: the pair still waiting is not checked any more, and a pair
  // made afterwards fails at once when the sender has no way through the base.
  list_->FailBase(3);
  Run(1s);
  list_->AddRemoteCandidate(Remote("10.77.0.5", 7003, 300));
  sender_.paths[3] = IceSender::Path::Failed;
  Run(1s);
  for (const auto& c : sender_.Checks()) EXPECT_EQ(c.to, At("127.0.0.1", 7001));
  EXPECT_FALSE(list_->SelectedPair());
}

// A session takes 256 remote candidates, each paired with every local candidate; the
// 257th is ignored, and at the limit a peer's check from an unknown address is answered
// but its address is not learnt.
TEST_F(IceChecklistTest, KeepsTheRemoteCandidateLimitWithAllItsPairs) {
  for (int b = 0; b < 3; ++b) AddHost(b, "10.77.0." + std::to_string(1 + b), uint16_t(5000 + b));
  Candidate relay = Remote("192.0.2.10", 6000, CandidatePriority(kTypePrefRelay, 65535), "relay");
  relay.id = "L4";
  list_->AddLocal(relay, 3);
  for (int i = 0; i <= IceChecklist::kMaxRemoteCandidates; ++i) {
    list_->AddRemoteCandidate(Remote("10.78." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200), 9000,
                                     uint32_t(1000 + i)));
  }
  const Endpoint4 unknown = At("10.79.0.1", 9000);
  PeerCheck(0, unknown, false);
  EXPECT_EQ(sender_.sent.back().msg.cls, StunClass::Success);

  Run(4 * IceChecklist::kMaxRemoteCandidates * IceChecklist::kPacing + 1s);
  std::set<std::pair<int, Endpoint4>> checked;
  for (const auto& c : sender_.Checks()) checked.insert({c.base, c.to});
  EXPECT_EQ(checked.size(), size_t(4 * IceChecklist::kMaxRemoteCandidates));
  for (const auto& [base, to] : checked) {
    EXPECT_NE(to, At("10.78.1.57", 9000));  // the 257th
    EXPECT_NE(to, unknown);
  }
}

// After a restart our old credentials still answer for the pair that stays selected, and
// only there. A console that checks another pair with them (its new relay with our old
// credentials, before it has our answer) is refused: a success would tell it that this
// pair works, and it would move its data there while we take none from it, since that
// pair never succeeded in the new round. Once it checks with the new credentials, that
// pair is learnt, succeeds, is nominated and carries the data.
TEST_F(IceChecklistTest, AfterARestartTheOldCredentialsAnswerOnlyOnTheSelectedPair) {
  AddHost(0, "10.77.0.1", 5000);
  AddHost(1, "10.77.0.5", 5001);
  const Endpoint4 old_peer = At("10.77.0.2", 9000), new_peer = At("10.77.0.2", 9002);
  PeerCheck(0, old_peer, true);
  Answer(sender_.Checks().back());
  ASSERT_EQ(list_->state(), IceState::Connected);
  const std::string old_ufrag = list_->local_ufrag(), old_pwd = list_->local_pwd();
  list_->Restart(clock_.Monotonic());
  list_->SetRemoteCredentials("peer2", std::string(kPeerPwd));
  const uint8_t media[] = {0x17, 0xfe, 0xfd, 2};

  struct Case {
    const char* what;
    int base;
    Endpoint4 from;
    int error;  // 0: a success, signed with the old password
  };
  for (const Case& c : {Case{"the selected pair", 0, old_peer, 0}, Case{"another address", 0, new_peer, 401},
                        Case{"another base", 1, old_peer, 401}}) {
    SCOPED_TRACE(c.what);
    auto reply = PeerCheck(c.base, c.from, true, 0x6e0000ff, old_ufrag, old_pwd);
    ASSERT_TRUE(reply);
    if (c.error == 0) {
      EXPECT_EQ(reply->cls, StunClass::Success);
      EXPECT_TRUE(reply->CheckIntegrity(AsBytes(old_pwd)));
    } else {
      EXPECT_EQ(reply->cls, StunClass::Error);
      ASSERT_TRUE(reply->GetErrorCode());
      EXPECT_EQ(reply->GetErrorCode()->code, c.error);
    }
  }
  EXPECT_EQ(sender_.Checks().size(), 1u) << "no check back for a pair of the old round";
  packets_.clear();
  Receive(0, new_peer, media);
  EXPECT_TRUE(packets_.empty());
  EXPECT_EQ(list_->SelectedPair()->remote.port, 9000);

  auto reply = PeerCheck(0, new_peer, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cls, StunClass::Success);
  Run(IceChecklist::kPacing);
  ASSERT_EQ(sender_.Checks().back().to, new_peer);
  Answer(sender_.Checks().back());
  EXPECT_EQ(list_->SelectedPair()->remote.port, 9002);
  Receive(0, new_peer, media);
  EXPECT_EQ(packets_.size(), 1u);
  EXPECT_EQ(list_->state(), IceState::Connected);
}

}  // namespace
}  // namespace orvanta::rtc
