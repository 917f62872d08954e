// Two agents talking over real sockets. These tests gather every interface address, so
// they run inside a private network namespace: the one scripts/netns-run makes (loopback
// and 10.77.0.1), or, natively, one the test process makes for itself (loopback only).

#include "rtc/layers/ice_agent.h"
#include "rtc/layers/ice_gatherer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#ifndef _WIN32
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "net/testing.h"
#include "rtc/layers/stun.h"

namespace orvanta::rtc {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) { return AsBytes(s); }

// Outside the namespace runner the test process moves into a network namespace of its own
// with only loopback up, so that nothing it sends can reach a real interface.
bool PrivateNetwork() {
  static const bool ok = [] {
    if (std::getenv("OV_IN_NETNS") != nullptr) return true;
#ifdef _WIN32
    return false;
#else
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
#endif
  }();
  return ok;
}

struct Side {
  asio::io_context io;
  std::unique_ptr<IceAgent> agent;
  std::vector<Candidate> local;
  int gathered = 0;  // end-of-gathering calls
  std::vector<IceState> states;
  std::vector<std::string> received;
  bool running = true;
  Side* peer = nullptr;
  bool forward = true;  // hand our candidates to the peer

  IceState state() const { return states.empty() ? IceState::New : states.back(); }
};

class IceAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PrivateNetwork()) << "no private network namespace: run inside scripts/netns-run";
  }

  static IceSettings Loopback() {
    IceSettings s;
    s.include_loopback = true;
    return s;
  }

  std::unique_ptr<Side> Make(IceSettings settings, std::optional<IceServer> server = std::nullopt) {
    auto side = std::make_unique<Side>();
    Side* s = side.get();
    s->agent = std::make_unique<IceAgent>(s->io, settings, std::move(server),
                                          fake_ != nullptr ? static_cast<Clock&>(*fake_) : SystemClock());
    s->agent->on_candidate = [s](std::optional<Candidate> c) {
      if (!c) {
        ++s->gathered;
        return;
      }
      s->local.push_back(*c);
      if (s->peer != nullptr && s->forward) {
        // The way a candidate travels: as text.
        auto parsed = Candidate::Parse("a=" + c->ToSdp());
        ASSERT_TRUE(parsed) << c->ToSdp();
        s->peer->agent->AddRemoteCandidate(*parsed);
      }
    };
    s->agent->on_state = [s](IceState st) { s->states.push_back(st); };
    s->agent->on_packet = [s](std::span<const uint8_t> d) { s->received.emplace_back(d.begin(), d.end()); };
    return side;
  }

  // a is the agent under test (controlled), b the test peer (controlling).
  static void Link(Side& a, Side& b) {
    a.peer = &b;
    b.peer = &a;
    b.agent->SetControlling(true);
    a.agent->SetRemoteCredentials(b.agent->local_ufrag(), b.agent->local_pwd());
    b.agent->SetRemoteCredentials(a.agent->local_ufrag(), a.agent->local_pwd());
  }

  // Drives every running side until pred holds or the time is up. With the fake clock on,
  // agents made afterwards measure their time-outs on it, the limit is on it too, and it
  // moves on by 1 ms only when no side has anything left to do: a process that is not
  // scheduled for a while passes no time for the agents, so their states follow what the
  // peer did, not how busy the machine is. Real time then only bounds a hang.
  template <typename Pred>
  bool RunUntil(std::initializer_list<Side*> sides, Pred pred, std::chrono::milliseconds limit = 5s) {
    auto end = Now() + limit;
    auto hang = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(limit, 120s);
    while (!pred()) {
      if (Now() > end || (fake_ != nullptr && std::chrono::steady_clock::now() > hang)) return false;
      size_t n = 0;
      for (Side* s : sides) {
        if (!s->running) continue;
        if (s->io.stopped()) s->io.restart();
        n += s->io.poll();
      }
      if (n == 0) {
        if (fake_ != nullptr) fake_->Advance(1ms);
        std::this_thread::sleep_for(1ms);  // the agents' ticks come in real time
      }
    }
    return true;
  }

  MonoTime Now() { return fake_ != nullptr ? fake_->Monotonic() : std::chrono::steady_clock::now(); }

  // Agents made after this measure time on a clock of the test's own (see RunUntil).
  void UseFakeClock() { fake_ = std::make_unique<FakeClock>(); }

  template <typename Pred>
  bool RunUntil(Side& a, Side& b, Pred pred, std::chrono::milliseconds limit = 5s) {
    return RunUntil({&a, &b}, pred, limit);
  }

  void RunFor(std::initializer_list<Side*> sides, std::chrono::milliseconds d) {
    RunUntil(sides, [] { return false; }, d);
  }

  static bool Connected(const Side& s) { return s.state() == IceState::Connected; }

  std::unique_ptr<FakeClock> fake_;
};

TEST_F(IceAgentTest, HostPairConnectsAndCarriesData) {
  IceSettings narrow = Loopback();
  narrow.port_min = 50000;
  narrow.port_max = 50009;
  auto a = Make(narrow);
  auto b = Make(Loopback());
  Link(*a, *b);
  a->agent->Gather();
  b->agent->Gather();
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a) && Connected(*b); })) << "no connection";

  EXPECT_EQ(a->gathered, 1);
  ASSERT_FALSE(a->local.empty());
  for (const auto& c : a->local) {
    EXPECT_EQ(c.type, "host");
    EXPECT_GE(c.port, 50000);
    EXPECT_LE(c.port, 50009);
    EXPECT_TRUE(Candidate::Parse(c.ToSdp())) << c.ToSdp();
  }
  EXPECT_EQ(a->states.front(), IceState::Checking);

  auto pair = a->agent->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->nominated);
  EXPECT_EQ(pair->state, "succeeded");
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->remote.type, "host");
  EXPECT_TRUE(std::any_of(a->local.begin(), a->local.end(), [&](const Candidate& c) { return c.id == pair->local.id; }));

  EXPECT_FALSE(a->agent->Send(Bytes("\x17 from the agent")));
  EXPECT_FALSE(b->agent->Send(Bytes("\x17 from the console")));
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return !a->received.empty() && !b->received.empty(); }));
  EXPECT_EQ(b->received[0], "\x17 from the agent");
  EXPECT_EQ(a->received[0], "\x17 from the console");

  // After Close nothing more comes out, and sending fails harmlessly.
  size_t states = a->states.size();
  a->agent->Close();
  EXPECT_TRUE(a->agent->Send(Bytes("x")));
  b->agent->Send(Bytes("\x17 late"));
  RunFor({a.get(), b.get()}, 300ms);
  EXPECT_EQ(a->states.size(), states);
  EXPECT_EQ(a->received.size(), 1u);
}

TEST_F(IceAgentTest, LearnsPeerReflexiveCandidateFromChecks) {
  // The console hides its addresses (as browsers do behind mDNS names): only its checks
  // tell the agent where it is. Also when the agent already holds all but one of the
  // remote candidates a session may bring (each with its pairs), none of them reachable.
  for (int decoys : {0, IceAgent::kMaxRemoteCandidates - 1}) {
    SCOPED_TRACE(decoys);
    auto a = Make(Loopback());
    auto b = Make(Loopback());
    Link(*a, *b);
    a->forward = true;
    b->forward = false;
    EXPECT_FALSE(a->agent->Send(Bytes("x")).ok());  // nothing selected yet
    a->agent->Gather();
    b->agent->Gather();
    for (int i = 0; i < decoys; ++i) {
      auto c = Candidate::Parse("candidate:" + std::to_string(i) + " 1 udp 2130706431 127.0." + std::to_string(1 + i / 200) +
                                "." + std::to_string(1 + i % 200) + " 9 typ host");
      ASSERT_TRUE(c);
      a->agent->AddRemoteCandidate(*c);
    }
    ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a) && Connected(*b); }, 30s));
    auto pair = a->agent->SelectedPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote.type, "prflx");
    EXPECT_TRUE(std::any_of(b->local.begin(), b->local.end(), [&](const Candidate& c) {
      return c.address == pair->remote.address && c.port == pair->remote.port;
    }));
    EXPECT_FALSE(a->agent->Send(Bytes("\x17 hi")));
    ASSERT_TRUE(RunUntil(*a, *b, [&] { return !b->received.empty(); }));
  }
}

TEST_F(IceAgentTest, ConsentFreshnessDisconnectsFailsAndRecovers) {
  // Silences are made by not running the peer; the limits are short, so the agents' time
  // is the test's (a busy machine that stalls the test must not look like a silence).
  UseFakeClock();
  IceSettings quick = Loopback();
  quick.disconnected_timeout = 300ms;
  quick.failed_timeout = 1200ms;
  quick.consent_interval = 200ms;
  quick.keepalive_interval = 100ms;
  auto a = Make(quick);
  auto b = Make(quick);
  Link(*a, *b);
  a->agent->Gather();
  b->agent->Gather();
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a) && Connected(*b); }));
  // The whole process stalls for longer than the disconnected limit: no silence for the agents.
  std::this_thread::sleep_for(quick.disconnected_timeout + 200ms);
  RunFor({a.get(), b.get()}, 300ms);
  EXPECT_EQ(a->state(), IceState::Connected);

  // A short silence: disconnected, then connected again when the peer answers.
  b->running = false;
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return a->state() == IceState::Disconnected; }, 2s));
  RunFor({a.get()}, 300ms);
  EXPECT_EQ(a->state(), IceState::Disconnected);
  b->running = true;
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a); }, 3s));

  // A long silence: failed; sending is refused; traffic coming back heals it.
  b->running = false;
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return a->state() == IceState::Failed; }, 3s));
  EXPECT_FALSE(a->agent->Send(Bytes("\x17 x")).ok());
  b->running = true;
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a); }, 3s));
  EXPECT_TRUE(a->agent->Send(Bytes("\x17 x")).ok());

  std::vector<IceState> want = {IceState::Checking,     IceState::Connected, IceState::Disconnected,
                                IceState::Connected,    IceState::Disconnected, IceState::Failed,
                                IceState::Connected};
  EXPECT_EQ(a->states, want);
}

TEST_F(IceAgentTest, RestartKeepsOldPairUntilNewNomination) {
  auto a = Make(Loopback());
  auto b = Make(Loopback());
  Link(*a, *b);
  a->agent->Gather();
  b->agent->Gather();
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a) && Connected(*b); }));
  std::string old_pair = a->agent->SelectedPair()->id;
  std::string old_ufrag = a->agent->local_ufrag();
  size_t gathered_before = a->local.size();

  a->agent->Restart();
  b->agent->Restart();
  EXPECT_NE(a->agent->local_ufrag(), old_ufrag);
  // The old pair still carries data while the new credentials travel.
  EXPECT_FALSE(a->agent->Send(Bytes("\x17 during")));
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return !b->received.empty() && a->gathered == 2; }));
  EXPECT_EQ(a->local.size(), 2 * gathered_before);  // the candidates are announced again

  a->agent->SetRemoteCredentials(b->agent->local_ufrag(), b->agent->local_pwd());
  b->agent->SetRemoteCredentials(a->agent->local_ufrag(), a->agent->local_pwd());
  // Candidates of the new round were handed over as they came; hand them again now that
  // both sides have restarted.
  for (size_t i = gathered_before; i < a->local.size(); ++i) b->agent->AddRemoteCandidate(a->local[i]);
  for (size_t i = b->local.size() / 2; i < b->local.size(); ++i) a->agent->AddRemoteCandidate(b->local[i]);
  ASSERT_TRUE(RunUntil(*a, *b, [&] {
    auto p = a->agent->SelectedPair();
    return p && p->id != old_pair;
  }));
  EXPECT_EQ(a->state(), IceState::Connected);
  EXPECT_FALSE(a->agent->Send(Bytes("\x17 after")));
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return b->received.size() == 2; }));
  EXPECT_EQ(b->received[1], "\x17 after");
}

// A console written by hand: raw STUN over a UDP socket against the agent.
TEST_F(IceAgentTest, AnswersChecksByTheRules) {
  auto a = Make(Loopback());
  a->agent->SetRemoteCredentials("cons", "console-password-0123456");
  a->agent->Gather();
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return a->gathered == 1; }));
  std::optional<Endpoint4> target;
  for (const auto& c : a->local) {
    if (c.address == "127.0.0.1") target = Endpoint4{0x7F000001, c.port};
  }
  ASSERT_TRUE(target);

  udp::socket raw(a->io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  raw.non_blocking(true);
  Endpoint4 raw_addr{0x7F000001, raw.local_endpoint().port()};
  udp::endpoint to(asio::ip::address_v4(target->ip), target->port);
  std::string user = a->agent->local_ufrag() + ":cons";
  std::string pwd = a->agent->local_pwd();

  auto receive = [&]() -> std::optional<StunMessage> {
    std::vector<uint8_t> buf(2048);
    udp::endpoint from;
    std::optional<StunMessage> out;
    RunUntil({a.get()}, [&] {
      boost::system::error_code ec;
      size_t n = raw.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return false;
      auto m = StunMessage::Parse(std::span<const uint8_t>(buf.data(), n));
      if (m) out = *m;
      return true;
    }, 2s);
    return out;
  };
  auto request = [&](const std::function<void(StunMessage&)>& fill, std::string_view key) {
    StunMessage m(stun::kBinding, StunClass::Request, NewTransactionId());
    fill(m);
    raw.send_to(asio::buffer(m.Encode(AsBytes(key), true)), to);
    return m.tid;
  };
  auto standard = [&](StunMessage& m) {
    m.AddString(stun::kUsername, user);
    m.AddU32(stun::kPriority, 1853824767);
    m.AddU64(stun::kIceControlling, 42);
  };

  struct Case {
    const char* name;
    std::function<void(StunMessage&)> fill;
    std::string key;
    int error;  // 0: success expected
  };
  const Case cases[] = {
      {"wrong password", standard, "not-the-password", 401},
      {"wrong user", [&](StunMessage& m) { m.AddString(stun::kUsername, "nobody:cons"); m.AddU64(stun::kIceControlling, 1); }, pwd, 401},
      {"no user", [&](StunMessage& m) { m.AddU64(stun::kIceControlling, 1); }, pwd, 400},
      {"unknown required attribute", [&](StunMessage& m) { standard(m); m.AddU32(0x7777, 0); }, pwd, 420},
      {"both controlled", [&](StunMessage& m) { m.AddString(stun::kUsername, user); m.AddU64(stun::kIceControlled, 1); }, pwd, 487},
      {"unknown optional attribute", [&](StunMessage& m) { standard(m); m.AddU32(0xC0DE, 0); }, pwd, 0},
  };
  for (const auto& c : cases) {
    TransactionId tid = request(c.fill, c.key);
    std::optional<StunMessage> resp;
    // The agent also starts checking the new peer-reflexive address: skip its requests.
    do {
      resp = receive();
    } while (resp && resp->cls == StunClass::Request);
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->tid, tid) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(resp->cls, StunClass::Success) << c.name;
      EXPECT_TRUE(resp->CheckIntegrity(AsBytes(pwd))) << c.name;
      EXPECT_TRUE(resp->HasFingerprint()) << c.name;
      EXPECT_EQ(resp->GetXorAddress(stun::kXorMappedAddress), raw_addr) << c.name;
    } else {
      ASSERT_EQ(resp->cls, StunClass::Error) << c.name;
      EXPECT_EQ(resp->GetErrorCode()->code, c.error) << c.name;
    }
    if (c.error == 420) {
      const StunAttribute* u = resp->Find(stun::kUnknownAttributes);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->value, (std::vector<uint8_t>{0x77, 0x77}));
    }
  }

  // The agent's own (triggered) check towards the peer-reflexive address.
  std::optional<StunMessage> check;
  do {
    check = receive();
  } while (check && check->cls != StunClass::Request);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->GetString(stun::kUsername), "cons:" + a->agent->local_ufrag());
  EXPECT_TRUE(check->CheckIntegrity(AsBytes("console-password-0123456")));
  EXPECT_TRUE(check->Has(stun::kIceControlled));
  EXPECT_FALSE(check->Has(stun::kUseCandidate));
  EXPECT_TRUE(check->GetU32(stun::kPriority));

  // Before its check succeeds, data from the console is not delivered.
  raw.send_to(asio::buffer(std::string("\x17 early")), to);
  RunFor({a.get()}, 100ms);
  EXPECT_TRUE(a->received.empty());

  StunMessage ok(stun::kBinding, StunClass::Success, check->tid);
  ok.AddXorAddress(stun::kXorMappedAddress, Endpoint4{target->ip, target->port});
  raw.send_to(asio::buffer(ok.Encode(AsBytes("console-password-0123456"), true)), to);
  // Nomination.
  request([&](StunMessage& m) { standard(m); m.AddEmpty(stun::kUseCandidate); }, pwd);
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return Connected(*a); }, 2s));
  EXPECT_EQ(a->agent->SelectedPair()->remote.type, "prflx");
  EXPECT_EQ(a->agent->SelectedPair()->remote.port, raw_addr.port);

  raw.send_to(asio::buffer(std::string("\x17 data")), to);
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return !a->received.empty(); }, 2s));
  EXPECT_EQ(a->received[0], "\x17 data");

  // A stranger's datagram is not delivered.
  udp::socket stranger(a->io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  stranger.send_to(asio::buffer(std::string("\x17 stranger")), to);
  RunFor({a.get()}, 100ms);
  EXPECT_EQ(a->received.size(), 1u);
}

TEST_F(IceAgentTest, GathersServerReflexiveFromStunServer) {
  // A STUN server written by hand that reports a translated address, as behind a NAT.
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  server.non_blocking(true);
  IceServer config{{"stun:127.0.0.1:" + std::to_string(server.local_endpoint().port())}, "", ""};
  auto a = Make(Loopback(), config);
  a->agent->Gather();
  const Endpoint4 outside{0x0A4D0063, 4242};  // 10.77.0.99
  int requests = 0;
  ASSERT_TRUE(RunUntil({a.get()}, [&] {
    std::array<uint8_t, 1500> buf;
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) {
      auto req = StunMessage::Parse(std::span<const uint8_t>(buf.data(), n));
      if (req && req->cls == StunClass::Request && req->method == stun::kBinding) {
        ++requests;
        StunMessage resp(stun::kBinding, StunClass::Success, req->tid);
        resp.AddXorAddress(stun::kXorMappedAddress, outside);
        server.send_to(asio::buffer(resp.Encode({}, true)), from);
      }
    }
    return a->gathered == 1;
  }));
  EXPECT_EQ(requests, 1);  // from the loopback base only: the server is on loopback
  auto srflx = std::find_if(a->local.begin(), a->local.end(), [](const Candidate& c) { return c.type == "srflx"; });
  ASSERT_NE(srflx, a->local.end());
  EXPECT_EQ(srflx->address, "10.77.0.99");
  EXPECT_EQ(srflx->port, 4242);
  EXPECT_EQ(srflx->related_address, "127.0.0.1");
  EXPECT_EQ(srflx->ToSdp().find(" typ srflx raddr 127.0.0.1 rport "), srflx->ToSdp().find(" typ "));
}

// Gathering on its own, its timer driven by hand: a STUN server that never answers is
// asked five times on the retransmission schedule, then gathering ends all the same; what
// the server sends is never taken for the peer's traffic, what others send is.
TEST_F(IceAgentTest, GatheringEndsWhenTheStunServerStaysSilent) {
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  server.non_blocking(true);
  IceServer config{{"stun:127.0.0.1:" + std::to_string(server.local_endpoint().port())}, "", ""};
  IceGatherer gatherer(io, Loopback(), config);
  std::vector<std::pair<Candidate, int>> found;
  int gathered = 0;
  std::vector<std::pair<int, Endpoint4>> delivered;
  gatherer.on_candidate = [&](const Candidate& c, int base) { found.emplace_back(c, base); };
  gatherer.on_gathered = [&] { ++gathered; };
  gatherer.on_datagram = [&](int base, const Endpoint4& from, std::span<const uint8_t>) {
    delivered.emplace_back(base, from);
  };
  gatherer.Gather();
  const auto start = std::chrono::steady_clock::now();
  auto requests = [&] {
    int n = 0;
    std::array<uint8_t, 1500> buf;
    udp::endpoint from;
    boost::system::error_code ec;
    while (true) {
      io.poll();
      size_t len = server.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return n;
      auto req = StunMessage::Parse(std::span<const uint8_t>(buf.data(), len));
      if (req && req->cls == StunClass::Request) ++n;
    }
  };
  EXPECT_EQ(requests(), 1);  // from the loopback base only: the server is on loopback
  auto loopback = std::find_if(found.begin(), found.end(), [](const auto& f) { return f.first.address == "127.0.0.1"; });
  ASSERT_NE(loopback, found.end());
  const int base = loopback->second;
  const Endpoint4 host{0x7f000001, loopback->first.port};

  // Sends again after 0.5, 1, 2 and 3.2 s; gives up 3.2 s after the fifth.
  int sent = 1;
  for (auto at : {400ms, 600ms, 1700ms, 3800ms, 7100ms, 10200ms}) {
    gatherer.OnTimer(start + at);
    sent += requests();
    EXPECT_EQ(gathered, 0) << at.count();
  }
  EXPECT_EQ(sent, 5);
  gatherer.OnTimer(start + 10300ms);
  io.poll();
  EXPECT_EQ(gathered, 1);
  EXPECT_EQ(requests(), 0);

  // A late answer from the server is dropped; a datagram from anyone else is handed on.
  udp::socket peer(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint to(asio::ip::address_v4::loopback(), host.port);
  StunMessage late(stun::kBinding, StunClass::Success, NewTransactionId());
  server.send_to(asio::buffer(late.Encode({}, true)), to);
  peer.send_to(asio::buffer(std::string("\x17 data")), to);
  for (int i = 0; i < 2000 && delivered.empty(); ++i) {
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
  io.poll();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, base);
  EXPECT_EQ(delivered[0].second.port, peer.local_endpoint().port());
  gatherer.Close();
}

TEST_F(IceAgentTest, IgnoresUnusableRemoteCandidates) {
  auto a = Make(Loopback());
  a->agent->SetRemoteCredentials("cons", "console-password-0123456");
  a->agent->Gather();
  Candidate c2;
  c2.component = 2;
  c2.type = "host";
  c2.address = "127.0.0.1";
  c2.port = 9;
  Candidate tcp = c2;
  tcp.component = 1;
  tcp.protocol = "tcp";
  Candidate v6 = tcp;
  v6.protocol = "udp";
  v6.address = "::1";
  Candidate mdns = v6;
  mdns.address = "abc.local";
  for (const auto& c : {c2, tcp, v6, mdns, Candidate{}}) a->agent->AddRemoteCandidate(c);
  RunFor({a.get()}, 300ms);
  EXPECT_EQ(a->state(), IceState::New);  // nothing to check
}

#ifndef _WIN32

std::string SourceDir() {
  const char* src = std::getenv("OV_SOURCE_DIR");
  if (src != nullptr) return src;
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/src/rtc/"));
}

// A test CA with server certificates (tests/e2e/testca.py): "good" for localhost and
// 127.0.0.1, "wrong" for another name.
class TestCa {
 public:
  TestCa() {
    dir_ = "/tmp/ov-ice-ca-" + std::to_string(getpid());
    std::string cmd = "/usr/bin/python3 " + SourceDir() + "/tests/e2e/testca.py " + dir_;
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream in(dir_ + "/ca.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    ca_pem_ = pem.str();
  }
  ~TestCa() {
    for (const char* f : {"ca.pem", "good.pem", "good.key", "wrong.pem", "wrong.key"}) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string cert(const std::string& leaf) const { return dir_ + "/" + leaf + ".pem"; }
  std::string key(const std::string& leaf) const { return dir_ + "/" + leaf + ".key"; }

 private:
  std::string dir_, ca_pem_;
};

// A loopback TCP port that nothing listens on (until someone takes it).
uint16_t FreeTcpPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// coturn, started for the test on loopback with one long-term user. With a certificate it
// also listens for TLS; tls_only leaves it no UDP (and no DTLS) listener.
class Coturn {
 public:
  struct Tls {
    std::string cert, key;
    bool tls_only = true;
  };

  explicit Coturn(std::optional<Tls> tls = std::nullopt) : tls_(tls.has_value()) {
    static int instance = 0;
    port_ = FreePort();
    tls_port_ = tls ? FreeTcpPort() : 0;
    files_ = "/tmp/ov-ice-turn-" + std::to_string(getpid()) + "-" + std::to_string(++instance);
    std::vector<std::string> args = {"turnserver", "-n", "--no-dtls", "--no-cli", "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
                                     "--min-port=49160", "--max-port=49200", "--lt-cred-mech", "--user=ov:geheim",
                                     "--realm=orvanta.test", "--allow-loopback-peers", "--log-file=stdout",
                                     "--userdb=" + files_ + ".db", "--pidfile=" + files_ + ".pid"};
    if (tls) {
      args.insert(args.end(), {"--cert=" + tls->cert, "--pkey=" + tls->key,
                               "--tls-listening-port=" + std::to_string(tls_port_)});
      if (tls->tls_only) args.push_back("--no-udp");
    } else {
      args.push_back("--no-tls");
    }
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink((files_ + ".db").c_str());
    unlink((files_ + ".pid").c_str());
  }
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool Exited() {
    int status = 0;
    return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_;
  }

  // Waits until the server answers a STUN Binding request (with TLS: takes connections).
  bool WaitReady() {
    if (tls_) return WaitTcp();
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    s.non_blocking(true);
    for (int i = 0; i < 100; ++i) {
      if (Exited()) return false;
      StunMessage req(stun::kBinding, StunClass::Request, NewTransactionId());
      s.send_to(asio::buffer(req.Encode()), udp::endpoint(asio::ip::address_v4::loopback(), port_));
      std::this_thread::sleep_for(50ms);
      std::array<uint8_t, 1500> buf;
      udp::endpoint from;
      boost::system::error_code ec;
      if (s.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec) return true;
    }
    return false;
  }

 private:
  static uint16_t FreePort() {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
  }
  bool WaitTcp() {
    asio::io_context io;
    for (int i = 0; i < 100; ++i) {
      if (Exited()) return false;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), tls_port_), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool tls_ = false;
  pid_t pid_ = -1;
  uint16_t tls_port_ = 0;
  uint16_t port_ = 0;
  std::string files_;
};

TEST_F(IceAgentTest, RelayOnlyThroughCoturn) {
  Coturn turn;
  ASSERT_TRUE(turn.WaitReady()) << "turnserver (coturn) did not start";
  IceServer server{{"stun:127.0.0.1:" + std::to_string(turn.port()),
                    "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"},
                   "ov", "geheim"};
  IceSettings relay_only = Loopback();
  relay_only.gather_host = false;
  relay_only.accept_host_and_prflx_remote = false;
  // The console's server is named, so its address is looked up (from the hosts file).
  IceServer named = server;
  named.urls = {"turn:localhost:" + std::to_string(turn.port())};
  auto a = Make(relay_only, server);
  auto b = Make(relay_only, named);
  Link(*a, *b);
  a->agent->Gather();
  b->agent->Gather();
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a) && Connected(*b); }, 15s)) << "no relay connection";
  ASSERT_EQ(a->gathered, 1);
  for (const auto& c : a->local) EXPECT_EQ(c.type, "relay") << c.ToSdp();
  auto pair = a->agent->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "relay");
  EXPECT_EQ(pair->local.relay_protocol, "udp");
  EXPECT_EQ(pair->remote.type, "relay");

  EXPECT_FALSE(a->agent->Send(Bytes("\x17 via relay")));
  EXPECT_FALSE(b->agent->Send(Bytes("\x17 back")));
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return !a->received.empty() && !b->received.empty(); }));
  EXPECT_EQ(b->received[0], "\x17 via relay");
  EXPECT_EQ(a->received[0], "\x17 back");
  // By now the selected pair has its channel on both sides: data travels as ChannelData.
  RunFor({a.get(), b.get()}, 300ms);
  EXPECT_FALSE(a->agent->Send(Bytes("\x17 on the channel")));
  EXPECT_FALSE(b->agent->Send(Bytes("\x17 and back")));
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return a->received.size() == 2 && b->received.size() == 2; }));
  EXPECT_EQ(b->received[1], "\x17 on the channel");
  EXPECT_EQ(a->received[1], "\x17 and back");
  a->agent->Close();
  b->agent->Close();

  // Wrong credentials: gathering still ends, without a relay candidate.
  IceServer wrong = server;
  wrong.credential = "fout";
  auto c = Make(relay_only, wrong);
  c->agent->Gather();
  ASSERT_TRUE(RunUntil({c.get()}, [&] { return c->gathered == 1; }, 5s));
  EXPECT_TRUE(c->local.empty());
}

TEST_F(IceAgentTest, RelayOnlyThroughCoturnOverTls) {
  TestCa ca;
  ASSERT_FALSE(ca.ca_pem().empty()) << "no test CA";
  std::optional<Coturn> turn(std::in_place, Coturn::Tls{ca.cert("good"), ca.key("good")});
  ASSERT_TRUE(turn->WaitReady()) << "turnserver (coturn) did not start";
  std::string port = std::to_string(turn->tls_port());
  IceSettings relay_only = Loopback();
  relay_only.gather_host = false;
  relay_only.accept_host_and_prflx_remote = false;
  relay_only.tls_trust = net::MakeTestTrust(ca.ca_pem());
  // The certificate is checked against an address on one side, a name on the other.
  auto a = Make(relay_only, IceServer{{"turns:127.0.0.1:" + port + "?transport=tcp"}, "ov", "geheim"});
  auto b = Make(relay_only, IceServer{{"turns:localhost:" + port}, "ov", "geheim"});
  Link(*a, *b);
  a->agent->Gather();
  b->agent->Gather();
  ASSERT_TRUE(RunUntil(*a, *b, [&] { return Connected(*a) && Connected(*b); }, 15s)) << "no relay connection";
  ASSERT_EQ(a->gathered, 1);
  ASSERT_EQ(a->local.size(), 1u);
  EXPECT_EQ(a->local[0].type, "relay");
  EXPECT_EQ(a->local[0].protocol, "udp");  // the relayed transport
  EXPECT_EQ(a->local[0].relay_protocol, "tls");
  auto pair = a->agent->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.relay_protocol, "tls");
  EXPECT_EQ(pair->remote.type, "relay");

  // Send indications first, ChannelData (padded on the stream) once the channel is bound;
  // lengths that need every amount of padding.
  const std::vector<std::string> messages = {"\x17 via tls", "\x17 x", "\x17 xy", "\x17 xyz", "\x17 on the channel"};
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_FALSE(a->agent->Send(Bytes(messages[i])));
    EXPECT_FALSE(b->agent->Send(Bytes(messages[i] + " back")));
    ASSERT_TRUE(RunUntil(*a, *b, [&] { return a->received.size() == i + 1 && b->received.size() == i + 1; }))
        << messages[i];
    EXPECT_EQ(b->received[i], messages[i]);
    EXPECT_EQ(a->received[i], messages[i] + " back");
    if (i == 0) RunFor({a.get(), b.get()}, 300ms);  // the channel is bound by now
  }

  // The server goes away: the connection drops, and with it the allocation.
  a->agent->Close();
  turn->Kill();
  RunFor({a.get(), b.get()}, 300ms);
  EXPECT_FALSE(b->agent->Send(Bytes("\x17 into the void")));
  b->agent->Close();
  turn.reset();

  struct Case {
    const char* name;
    const char* leaf;
    bool trust;
  };
  const Case cases[] = {
      {"certificate for another name", "wrong", true},
      {"certificate from an unknown CA", "good", false},
  };
  for (const auto& c : cases) {
    // The server also listens on UDP: its turn: URL goes on working beside the refused
    // turns: one, and beside a turns: URL where nothing listens.
    Coturn server(Coturn::Tls{ca.cert(c.leaf), ca.key(c.leaf), false});
    ASSERT_TRUE(server.WaitReady()) << c.name;
    IceSettings settings = relay_only;
    if (!c.trust) settings.tls_trust = nullptr;
    auto d = Make(settings, IceServer{{"turns:127.0.0.1:" + std::to_string(server.tls_port()),
                                       "turns:127.0.0.1:" + std::to_string(FreeTcpPort()),
                                       "turn:127.0.0.1:" + std::to_string(server.port())},
                                      "ov", "geheim"});
    d->agent->Gather();
    ASSERT_TRUE(RunUntil({d.get()}, [&] { return d->gathered == 1; }, 10s)) << c.name;
    ASSERT_EQ(d->local.size(), 1u) << c.name;
    EXPECT_EQ(d->local[0].relay_protocol, "udp") << c.name;
    d->agent->Close();
  }
}

// A child process spoken to in lines over its stdin and stdout.
class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~LineProcess() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Write(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next complete line, if one has arrived.
  std::optional<std::string> Read() {
    char buf[4096];
    ssize_t n;
    while ((n = read(from_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    size_t nl = pending_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

TEST_F(IceAgentTest, RelayWithAnotherIceImplementation) {
  // aioice (the ICE layer under aiortc) as the controlling console, relay only, both
  // sides through coturn.
  Coturn turn;
  ASSERT_TRUE(turn.WaitReady()) << "turnserver (coturn) did not start";
  const char* src = std::getenv("OV_SOURCE_DIR");
  std::string script = src != nullptr ? std::string(src) + "/src/rtc/layers/ice_interop_peer.py"
                                      : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                                            "/ice_interop_peer.py";
  LineProcess peer({"/usr/bin/python3", script, std::to_string(turn.port())});

  IceSettings relay_only = Loopback();
  relay_only.gather_host = false;
  relay_only.accept_host_and_prflx_remote = false;
  auto a = Make(relay_only, IceServer{{"turn:127.0.0.1:" + std::to_string(turn.port())}, "ov", "geheim"});
  a->agent->Gather();

  std::vector<std::string> lines;
  auto read_until = [&](std::string_view prefix, std::chrono::milliseconds limit) {
    return RunUntil({a.get()}, [&] {
      while (auto line = peer.Read()) {
        lines.push_back(*line);
        if (line->starts_with(prefix)) return true;
      }
      return false;
    }, limit);
  };
  ASSERT_TRUE(read_until("end", 10s)) << "the peer did not gather";
  for (const auto& line : lines) {
    if (line.starts_with("local ")) {
      auto sp = line.find(' ', 6);
      a->agent->SetRemoteCredentials(line.substr(6, sp - 6), line.substr(sp + 1));
    } else if (line.starts_with("cand ")) {
      auto c = Candidate::Parse(line.substr(5));
      ASSERT_TRUE(c) << line;
      EXPECT_EQ(c->type, "relay");
      a->agent->AddRemoteCandidate(*c);
    }
  }
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return a->gathered == 1; }, 10s));
  peer.Write("remote " + a->agent->local_ufrag() + " " + a->agent->local_pwd());
  for (const auto& c : a->local) peer.Write("cand " + c.ToSdp());
  peer.Write("end");

  ASSERT_TRUE(read_until("connected", 20s)) << "aioice did not connect";
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return Connected(*a); }, 5s));
  EXPECT_EQ(a->agent->SelectedPair()->local.type, "relay");
  EXPECT_EQ(a->agent->SelectedPair()->remote.type, "relay");
  EXPECT_FALSE(a->agent->Send(Bytes("\x17 from the agent")));
  ASSERT_TRUE(read_until("got ", 10s));
  std::string hex;
  for (unsigned char ch : std::string_view("\x17 from the agent")) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  EXPECT_EQ(lines.back(), "got " + hex);
  ASSERT_TRUE(RunUntil({a.get()}, [&] { return !a->received.empty(); }, 5s));
  EXPECT_EQ(a->received[0], "\x17 from aioice");
}

#endif

}  // namespace
}  // namespace orvanta::rtc
