/*
 * Tests TurnClient against a scripted server: the fixture captures every outgoing datagram in
 * sent_, Last parses the newest one, and Answer or Challenge feed hand-built replies back at the
 * fixed clock now_. Allocate drives the full 401, 438 and success handshake, and most tests start
 * from that allocated state, moving time on by passing later time points to OnTimer. The fixture's
 * key_ is derived separately from the same credentials and realm, so each CheckIntegrity confirms
 * that the client computed the same long-term key.
 */
#include "rtc/layers/turn_client.h"

#include <gtest/gtest.h>

namespace orvanta::rtc {
namespace {

using namespace std::chrono_literals;

// A scripted server: the test reads what the client sent and answers by hand.
class TurnClientTest : public ::testing::Test {
 protected:
  // sent_ is declared before client_ and so is built first, before the send lambda can append to
  // it; each span is copied so tests can parse it later.
  TurnClientTest()
      : client_("alice", "geheim", [this](std::span<const uint8_t> b) { sent_.emplace_back(b.begin(), b.end()); }) {
    client_.on_allocated = [this](const Endpoint4& relayed, const Endpoint4& mapped) {
      relayed_ = relayed;
      mapped_ = mapped;
    };
    client_.on_failed = [this](const Error& e) { failure_ = e.text(); };
    client_.on_data = [this](const Endpoint4& peer, std::span<const uint8_t> d) {
      data_.emplace_back(peer, std::string(d.begin(), d.end()));
    };
  }

  StunMessage Last() {
    EXPECT_FALSE(sent_.empty());
    auto msg = StunMessage::Parse(sent_.back());
    EXPECT_TRUE(msg) << msg.error().text();
    return *msg;
  }

  // Echoing the request's method and transaction id lets the client match the reply to its pending
  // entry; with sign false the reply is encoded with an empty key and carries no valid integrity.
  void Answer(const StunMessage& req, StunClass cls, const std::function<void(StunMessage&)>& fill, bool sign = true) {
    StunMessage resp(req.method, cls, req.tid);
    fill(resp);
    // The reply goes through Parse, as a message from the wire would.
    client_.OnMessage(*StunMessage::Parse(resp.Encode(sign ? std::span<const uint8_t>(key_) : std::span<const uint8_t>(), true)),
                      now_);
  }

  // A 401 or 438 answer carrying the realm and a nonce.
  void Challenge(const StunMessage& req, int code, const char* nonce) {
    // Challenges are unsigned, since the client has no key to check them with when the first one
    // arrives.
    Answer(req, StunClass::Error, [&](StunMessage& m) {
      m.AddErrorCode(code, code == 401 ? "Unauthorized" : "Stale Nonce");
      m.AddString(stun::kRealm, "orvanta.test");
      m.AddString(stun::kNonce, nonce);
    }, false);
  }

  void Allocate() {
    client_.Start(now_);
    StunMessage first = Last();
    ASSERT_EQ(first.method, stun::kAllocate);
    // The first Allocate is anonymous, which is what draws the 401.
    EXPECT_FALSE(first.Has(stun::kUsername));
    EXPECT_EQ(first.GetU32(stun::kRequestedTransport), 17u << 24);
    Challenge(first, 401, "n1");

    StunMessage second = Last();
    EXPECT_EQ(second.GetString(stun::kUsername), "alice");
    EXPECT_EQ(second.GetString(stun::kNonce), "n1");
    EXPECT_TRUE(second.CheckIntegrity(key_));
    // The 438 keeps the same realm, so only the nonce changes and the key stays the one key_
    // holds.
    Challenge(second, 438, "n2");

    StunMessage third = Last();
    EXPECT_EQ(third.GetString(stun::kNonce), "n2");
    EXPECT_TRUE(third.CheckIntegrity(key_));
    // A signed success granting 600 s, which schedules the allocation refresh at 540 s.
    Answer(third, StunClass::Success, [](StunMessage& m) {
      m.AddXorAddress(stun::kXorRelayedAddress, Endpoint4{0x0A4D0002, 49152});
      m.AddXorAddress(stun::kXorMappedAddress, Endpoint4{0x0A4D0001, 40000});
      m.AddU32(stun::kLifetime, 600);
    });
  }

  std::vector<uint8_t> key_ = LongTermKey("alice", "orvanta.test", "geheim");
  std::vector<std::vector<uint8_t>> sent_;
  TurnClient client_;
  // now_ is read once; every later time in the tests is an offset from it.
  TurnClient::TimePoint now_ = std::chrono::steady_clock::now();
  Endpoint4 relayed_, mapped_;
  std::string failure_;
  std::vector<std::pair<Endpoint4, std::string>> data_;
};

TEST_F(TurnClientTest, AllocatesThroughChallengeAndStaleNonce) {
  Allocate();
  EXPECT_EQ(client_.state(), TurnClient::State::Allocated);
  EXPECT_EQ(relayed_.ToString(), "10.77.0.2:49152");
  EXPECT_EQ(mapped_.ToString(), "10.77.0.1:40000");
  EXPECT_TRUE(failure_.empty());
}

TEST_F(TurnClientTest, UnsignedSuccessIsIgnored) {
  client_.Start(now_);
  Challenge(Last(), 401, "n1");
  StunMessage req = Last();
  auto fill = [](StunMessage& m) { m.AddXorAddress(stun::kXorRelayedAddress, Endpoint4{0x0A4D0002, 1}); };
  // Unsigned, so the client puts the request back in pending_ and stays Allocating.
  Answer(req, StunClass::Success, fill, false);
  EXPECT_EQ(client_.state(), TurnClient::State::Allocating);
  // The genuine answer to the same request still counts.
  Answer(req, StunClass::Success, fill);
  EXPECT_EQ(client_.state(), TurnClient::State::Allocated);
}

TEST_F(TurnClientTest, WrongPasswordFails) {
  client_.Start(now_);
  Challenge(Last(), 401, "n1");
  // A second 401, this time to the signed request: the credentials are wrong.
  Challenge(Last(), 401, "n1");
  EXPECT_EQ(client_.state(), TurnClient::State::Failed);
  // The failure text carries the raw error code.
  EXPECT_EQ(failure_, "TURN: foutcode 401");
}

TEST_F(TurnClientTest, RefreshesAllocationAndPermissionsInTime) {
  Allocate();
  const uint32_t peer = 0x0A4D0005;
  client_.Permit(peer, now_);
  StunMessage perm = Last();
  ASSERT_EQ(perm.method, stun::kCreatePermission);
  EXPECT_EQ(perm.GetXorAddress(stun::kXorPeerAddress)->ip, peer);
  EXPECT_FALSE(client_.Permitted(peer));
  Answer(perm, StunClass::Success, [](StunMessage&) {});
  EXPECT_TRUE(client_.Permitted(peer));

  // Nothing is due yet.
  size_t before = sent_.size();
  // 200 s is before the 240 s permission refresh and the 540 s allocation refresh.
  client_.OnTimer(now_ + 200s);
  EXPECT_EQ(sent_.size(), before);

  // The permission (5-minute lifetime) is renewed after 4 minutes...
  client_.OnTimer(now_ + 241s);
  StunMessage again = Last();
  EXPECT_EQ(again.method, stun::kCreatePermission);
  Answer(again, StunClass::Success, [](StunMessage&) {});

  // ...and the allocation (600 s) a minute before it ends, not earlier.
  auto sent_refresh = [&](size_t from) {
    for (size_t i = from; i < sent_.size(); ++i) {
      auto m = StunMessage::Parse(sent_[i]);
      if (m && m->method == stun::kRefresh) return std::optional<StunMessage>(*m);
    }
    return std::optional<StunMessage>();
  };
  before = sent_.size();
  // 530 s is still before the 540 s refresh point.
  client_.OnTimer(now_ + 530s);
  EXPECT_FALSE(sent_refresh(before));
  // By 541 s the refresh is due, and it asks again for the full 600 s.
  client_.OnTimer(now_ + 541s);
  auto found = sent_refresh(before);
  ASSERT_TRUE(found);
  StunMessage refresh = *found;
  EXPECT_EQ(refresh.GetU32(stun::kLifetime), 600u);
  EXPECT_TRUE(refresh.CheckIntegrity(key_));

  // Close while Allocated sends a signed Refresh with lifetime 0.
  client_.Close();
  StunMessage bye = Last();
  EXPECT_EQ(bye.method, stun::kRefresh);
  EXPECT_EQ(bye.GetU32(stun::kLifetime), 0u);
  EXPECT_TRUE(bye.CheckIntegrity(key_));
}

TEST_F(TurnClientTest, RefusedPermissionIsNotAskedAgain) {
  Allocate();
  const uint32_t peer = 0x7F000001;
  client_.Permit(peer, now_);
  // A 403 is no challenge, so RequestFailed marks the permission failed while the allocation is
  // untouched.
  Answer(Last(), StunClass::Error, [](StunMessage& m) { m.AddErrorCode(403, "Forbidden"); });
  EXPECT_FALSE(client_.Permitted(peer));
  EXPECT_TRUE(client_.PermissionFailed(peer));
  size_t before = sent_.size();
  client_.Permit(peer, now_);
  // By 300 s a refresh would have been due at 240 s if the permission were installed.
  client_.OnTimer(now_ + 300s);
  for (size_t i = before; i < sent_.size(); ++i) EXPECT_NE(StunMessage::Parse(sent_[i])->method, stun::kCreatePermission);
  EXPECT_EQ(client_.state(), TurnClient::State::Allocated);  // the allocation itself stands
}

TEST_F(TurnClientTest, SendAndDataIndications) {
  Allocate();
  // No channel is bound, so the data goes out as a Send indication.
  client_.SendTo(Endpoint4{0x0A4D0005, 5000}, AsBytes("ping"));
  StunMessage ind = Last();
  EXPECT_EQ(ind.method, stun::kSend);
  EXPECT_EQ(ind.cls, StunClass::Indication);
  EXPECT_EQ(ind.GetXorAddress(stun::kXorPeerAddress)->ToString(), "10.77.0.5:5000");
  EXPECT_EQ(ind.GetString(stun::kData_), "ping");

  StunMessage data(stun::kData, StunClass::Indication, NewTransactionId());
  data.AddXorAddress(stun::kXorPeerAddress, Endpoint4{0x0A4D0005, 5000});
  data.AddBytes(stun::kData_, AsBytes("pong"));
  // A Data indication while Allocated is handled and delivered through on_data.
  EXPECT_TRUE(client_.OnMessage(data, now_));
  ASSERT_EQ(data_.size(), 1u);
  EXPECT_EQ(data_[0].second, "pong");
}

TEST_F(TurnClientTest, ChannelCarriesDataOnceBound) {
  Allocate();
  const Endpoint4 peer{0x0A4D0005, 5000};
  client_.BindChannel(peer, now_);
  StunMessage bind = Last();
  ASSERT_EQ(bind.method, stun::kChannelBind);
  // The first channel is 0x4000, placed in the upper half of the attribute.
  EXPECT_EQ(bind.GetU32(stun::kChannelNumber), 0x40000000u);
  EXPECT_EQ(bind.GetXorAddress(stun::kXorPeerAddress), peer);
  EXPECT_TRUE(bind.CheckIntegrity(key_));

  // Until the server confirms, data goes in Send indications.
  client_.SendTo(peer, AsBytes("a"));
  EXPECT_EQ(Last().method, stun::kSend);
  Answer(bind, StunClass::Success, [](StunMessage&) {});
  EXPECT_TRUE(client_.ChannelBound(peer));
  client_.SendTo(peer, AsBytes("abcde"));
  // Channel 0x4000 and length 5 in big-endian, followed by the bare payload.
  EXPECT_EQ(sent_.back(), (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'}));

  // Incoming ChannelData, padded as a server may do; a wrong length or channel is refused.
  EXPECT_TRUE(client_.OnChannelData(std::vector<uint8_t>{0x40, 0x00, 0x00, 0x02, 'h', 'i', 0, 0}));
  ASSERT_EQ(data_.size(), 1u);
  EXPECT_EQ(data_[0].first, peer);
  EXPECT_EQ(data_[0].second, "hi");
  // The length claims 9 bytes but only 2 follow.
  EXPECT_FALSE(client_.OnChannelData(std::vector<uint8_t>{0x40, 0x00, 0x00, 0x09, 'h', 'i'}));
  // Channel 0x4001 was never bound.
  EXPECT_FALSE(client_.OnChannelData(std::vector<uint8_t>{0x40, 0x01, 0x00, 0x00}));
  // Shorter than the four-byte header.
  EXPECT_FALSE(client_.OnChannelData(std::vector<uint8_t>{0x40}));

  // The binding (10 minutes) is renewed after 9.
  size_t before = sent_.size();
  // 541 s is past the 540 s channel refresh.
  client_.OnTimer(now_ + 541s);
  bool renewed = false;
  for (size_t i = before; i < sent_.size(); ++i) {
    auto m = StunMessage::Parse(sent_[i]);
    renewed = renewed || (m && m->method == stun::kChannelBind);
  }
  EXPECT_TRUE(renewed);
}

TEST_F(TurnClientTest, SilentServerFailsAfterRetransmissions) {
  client_.Start(now_);
  // Ticks every 500 ms; with backoff the sends fall at 0, 0.5, 1.5, 3.5, 7, 10.5 and 14 s, and the
  // tick at 17.5 s expires the Allocate.
  for (int i = 1; i <= 40 && client_.state() == TurnClient::State::Allocating; ++i) {
    client_.OnTimer(now_ + std::chrono::milliseconds(500 * i));
  }
  EXPECT_EQ(client_.state(), TurnClient::State::Failed);
  // The initial Allocate plus six retransmissions.
  EXPECT_EQ(sent_.size(), 7u);
}

TEST_F(TurnClientTest, LostConnectionEndsTheAllocation) {
  Allocate();
  size_t sent = sent_.size();
  // Lost fails the client with the given error, passed unchanged to on_failed.
  client_.Lost(Error("verbinding verbroken"));
  EXPECT_EQ(client_.state(), TurnClient::State::Failed);
  EXPECT_EQ(failure_, "verbinding verbroken");
  // Nothing more goes to the server: no refreshes, no data, no release.
  client_.OnTimer(now_ + 1h);
  client_.SendTo(Endpoint4{0x0A4D0003, 5000}, AsBytes("x"));
  client_.Close();
  EXPECT_EQ(sent_.size(), sent);

  // After a close, a lost connection is no failure.
  failure_.clear();
  // A fresh client closed from Idle sends no release, and Lost afterwards is ignored because the
  // state is Closed.
  TurnClient closed("alice", "geheim", [](std::span<const uint8_t>) {});
  closed.on_failed = [this](const Error& e) { failure_ = e.text(); };
  closed.Close();
  closed.Lost(Error("verbinding verbroken"));
  EXPECT_EQ(closed.state(), TurnClient::State::Closed);
  EXPECT_TRUE(failure_.empty());
}

}  // namespace
}  // namespace orvanta::rtc
