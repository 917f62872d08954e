// DTLS and SCTP between two of our own endpoints over an in-memory datagram pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "rtc/layers/dcep.h"
#include "rtc/layers/dtls.h"
#include "rtc/layers/sctp.h"

namespace orvanta::rtc {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool RunUntil(boost::asio::io_context& io, Pred done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

struct Side {
  std::shared_ptr<DtlsCertificate> cert = *DtlsCertificate::Generate();
  std::unique_ptr<DtlsTransport> dtls;
  bool connected = false, closed = false;
  std::optional<Error> failed;
  std::vector<std::vector<uint8_t>> data;
};

// Two DTLS endpoints whose datagrams pass through `drop` (true: lost).
struct DtlsPair {
  boost::asio::io_context io;
  Side client, server;
  std::function<bool(bool from_client, std::span<const uint8_t>)> drop = [](bool, auto) { return false; };

  void Build(std::vector<uint8_t> client_expects, std::vector<uint8_t> server_expects) {
    client.dtls = std::make_unique<DtlsTransport>(io, client.cert, DtlsTransport::Role::Client, client_expects);
    server.dtls = std::make_unique<DtlsTransport>(io, server.cert, DtlsTransport::Role::Server, server_expects);
    Wire(client, server, true);
    Wire(server, client, false);
  }
  void Build() { Build(server.cert->fingerprint_sha256(), client.cert->fingerprint_sha256()); }

  void Wire(Side& from, Side& to, bool from_client) {
    from.dtls->send_datagram = [this, &to, from_client](std::span<const uint8_t> d) {
      EXPECT_LE(d.size(), DtlsTransport::kMtu);
      EXPECT_EQ(ClassifyPacket(d), PacketKind::Dtls);
      if (drop(from_client, d)) return;
      boost::asio::post(io, [&to, copy = std::vector<uint8_t>(d.begin(), d.end())] { to.dtls->HandleDatagram(copy); });
    };
    from.dtls->on_connected = [&from] { from.connected = true; };
    from.dtls->on_failed = [&from](const Error& e) { from.failed = e; };
    from.dtls->on_closed = [&from] { from.closed = true; };
    from.dtls->on_data = [&from](std::span<const uint8_t> d) { from.data.emplace_back(d.begin(), d.end()); };
  }
  void Start() {
    ASSERT_FALSE(server.dtls->Start());
    ASSERT_FALSE(client.dtls->Start());
  }
};

TEST(DtlsTest, HandshakeDataKeysAndClose) {
  DtlsPair p;
  p.Build();
  EXPECT_TRUE(p.client.dtls->remote_certificate_der().empty());
  EXPECT_TRUE(p.client.dtls->Send(std::vector<uint8_t>{1}));  // not connected yet
  p.Start();
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.client.connected && p.server.connected; }));
  EXPECT_EQ(p.client.dtls->remote_certificate_der(), p.server.cert->der());
  EXPECT_EQ(p.server.dtls->remote_certificate_der(), p.client.cert->der());

  auto ck = p.client.dtls->ExportSrtpKeys();
  auto sk = p.server.dtls->ExportSrtpKeys();
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->local_key.size(), 16u);
  EXPECT_EQ(ck->local_salt.size(), 14u);
  EXPECT_EQ(ck->local_key, sk->remote_key);
  EXPECT_EQ(ck->local_salt, sk->remote_salt);
  EXPECT_EQ(ck->remote_key, sk->local_key);
  EXPECT_NE(ck->local_key, ck->remote_key);

  std::vector<uint8_t> big(1100, 7);
  ASSERT_FALSE(p.client.dtls->Send(big));
  ASSERT_FALSE(p.server.dtls->Send(std::vector<uint8_t>{9, 8}));
  ASSERT_TRUE(RunUntil(p.io, [&] { return !p.server.data.empty() && !p.client.data.empty(); }));
  EXPECT_EQ(p.server.data[0], big);
  EXPECT_EQ(p.client.data[0], (std::vector<uint8_t>{9, 8}));

  p.client.dtls->Close();
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.server.closed; }));
  EXPECT_TRUE(p.client.dtls->Send(big));
}

TEST(DtlsTest, RefusesACertificateThatDoesNotMatchTheFingerprint) {
  DtlsPair p;
  auto other = *DtlsCertificate::Generate();
  p.Build(other->fingerprint_sha256(), p.client.cert->fingerprint_sha256());
  p.Start();
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.client.failed.has_value(); }));
  EXPECT_FALSE(p.client.connected);
  EXPECT_TRUE(p.client.dtls->remote_certificate_der().empty());
  EXPECT_NE(p.client.failed->text().find("fingerprint"), std::string::npos);
  EXPECT_TRUE(p.client.failed->Is(kPeerCertificateRefused));
}

TEST(DtlsTest, RetransmitsALostFlight) {
  DtlsPair p;
  int client_sent = 0;
  p.drop = [&](bool from_client, auto) { return from_client && client_sent++ == 0; };  // the first ClientHello
  p.Build();
  p.Start();
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.client.connected && p.server.connected; }, 5s));
  EXPECT_GE(client_sent, 2);
}

TEST(PacketKindTest, DemultiplexesByFirstByte) {
  const std::pair<uint8_t, PacketKind> cases[] = {
      {0, PacketKind::Stun},   {3, PacketKind::Stun},   {19, PacketKind::Other}, {20, PacketKind::Dtls},
      {63, PacketKind::Dtls},  {64, PacketKind::Other}, {128, PacketKind::Rtp},  {191, PacketKind::Rtp},
      {192, PacketKind::Other}};
  for (auto [b, kind] : cases) EXPECT_EQ(ClassifyPacket(std::vector<uint8_t>{b, 0}), kind) << int(b);
  EXPECT_EQ(ClassifyPacket({}), PacketKind::Other);
}

// SCTP associations on top of a connected DTLS pair.
struct SctpPair : DtlsPair {
  struct End {
    std::unique_ptr<SctpAssociation> sctp;
    bool up = false, lost = false;
    int packets = 0;
    std::vector<std::tuple<uint16_t, uint32_t, std::vector<uint8_t>>> messages;
    std::vector<uint16_t> resets;
  };
  End a, b;  // a on the DTLS client

  // prepared: the DTLS client and a are made ready ahead of their start, as the peer
  // connection does while its answer travels, and b starts first.
  void Connect(size_t max_incoming = 65536, bool prepared = false) {
    Build();
    if (prepared) {
      ASSERT_FALSE(client.dtls->Prepare());
      ASSERT_FALSE(client.dtls->Prepare());  // once is enough
    }
    Start();
    ASSERT_TRUE(RunUntil(io, [&] { return client.connected && server.connected; }));
    a.sctp = std::make_unique<SctpAssociation>(io, 5000, 5000, max_incoming);
    b.sctp = std::make_unique<SctpAssociation>(io, 5000, 5000, max_incoming);
    Wire(a, *client.dtls);
    Wire(b, *server.dtls);
    client.dtls->on_data = [this](std::span<const uint8_t> d) {
      ++a.packets;
      a.sctp->HandlePacket(d);
    };
    server.dtls->on_data = [this](std::span<const uint8_t> d) { b.sctp->HandlePacket(d); };
    if (prepared) {
      ASSERT_FALSE(a.sctp->Open());
      ASSERT_FALSE(b.sctp->Start());
      // b's INIT arrives while a is only open; the association still comes up once a starts.
      ASSERT_TRUE(RunUntil(io, [&] { return a.packets > 0; }));
      io.restart();
      io.run_for(20ms);
      ASSERT_FALSE(b.lost);
      ASSERT_FALSE(a.sctp->Start());
    } else {
      ASSERT_FALSE(a.sctp->Start());
      ASSERT_FALSE(b.sctp->Start());
    }
    ASSERT_TRUE(RunUntil(io, [&] { return a.up && b.up; }));
    EXPECT_TRUE(a.sctp->Start());  // only once
  }
  void Wire(End& e, DtlsTransport& dtls) {
    e.sctp->send_packet = [&dtls](std::span<const uint8_t> p) { (void)dtls.Send(p); };
    e.sctp->on_connected = [&e] { e.up = true; };
    e.sctp->on_closed = [&e] { e.lost = true; };
    e.sctp->on_message = [&e](uint16_t s, uint32_t ppid, std::vector<uint8_t> d) {
      e.messages.emplace_back(s, ppid, std::move(d));
    };
    e.sctp->on_incoming_reset = [&e](uint16_t s) { e.resets.push_back(s); };
  }
};

TEST(SctpTest, PreparedAheadConnectsAndCarriesMessages) {
  SctpPair p;
  p.Connect(65536, true);
  EXPECT_EQ(p.a.sctp->Send(1, kPpidString, {}, std::vector<uint8_t>{'o', 'k'}), SctpAssociation::SendResult::Ok);
  ASSERT_TRUE(RunUntil(p.io, [&] { return !p.b.messages.empty(); }));
  EXPECT_EQ(std::get<2>(p.b.messages[0]), (std::vector<uint8_t>{'o', 'k'}));
}

TEST(SctpTest, MessagesResetsAndOversizedMessages) {
  SctpPair p;
  p.Connect(100000);
  std::vector<uint8_t> big(90000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  using R = SctpAssociation::SendResult;
  EXPECT_EQ(p.b.sctp->Send(3, kPpidDcep, {}, EncodeDcepOpen(DcepOpen{true, {}, {}, 0, "chat", ""})), R::Ok);
  EXPECT_EQ(p.b.sctp->Send(3, kPpidBinary, {}, big), R::Ok);
  EXPECT_EQ(p.b.sctp->Send(3, kPpidBinary, {}, std::vector<uint8_t>(100001, 1)), R::Ok);  // too large for a
  EXPECT_EQ(p.b.sctp->Send(3, kPpidStringEmpty, {}, {}), R::Ok);
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.a.messages.size() >= 3; }));
  ASSERT_EQ(p.a.messages.size(), 3u);
  EXPECT_EQ(std::get<1>(p.a.messages[0]), uint32_t(kPpidDcep));
  EXPECT_EQ(std::get<2>(p.a.messages[1]), big);  // arrives whole, in order
  EXPECT_EQ(std::get<0>(p.a.messages[2]), 3);
  EXPECT_EQ(std::get<1>(p.a.messages[2]), uint32_t(kPpidStringEmpty));

  // Partial reliability options are accepted, and the association carries on.
  SctpAssociation::SendOptions unreliable{false, 0u, {}};
  EXPECT_EQ(p.a.sctp->Send(4, kPpidString, unreliable, std::vector<uint8_t>{'h', 'i'}), R::Ok);
  ASSERT_TRUE(RunUntil(p.io, [&] { return !p.b.messages.empty(); }));

  EXPECT_TRUE(p.a.sctp->ResetStream(3));
  ASSERT_TRUE(RunUntil(p.io, [&] { return !p.b.resets.empty(); }));
  EXPECT_EQ(p.b.resets[0], 3);

  p.a.sctp->Close();
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.b.lost; }));
  EXPECT_EQ(p.a.sctp->Send(3, kPpidString, {}, big), R::Failed);
}

// What the peer has not acknowledged is counted until it has all (the close waits for it).
TEST(SctpTest, CountsWhatThePeerHasNotAcknowledged) {
  SctpPair p;
  p.Connect(65536);
  EXPECT_EQ(p.a.sctp->unacknowledged_bytes(), 0u);
  p.b.sctp->PauseReading(true);  // b's window closes before a has sent all (more than b's window)
  using R = SctpAssociation::SendResult;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(p.a.sctp->Send(1, kPpidBinary, {}, std::vector<uint8_t>(65536, 1)), R::Ok);
  ASSERT_EQ(p.a.sctp->Send(1, kPpidStringEmpty, {}, {}), R::Ok);
  p.io.restart();
  p.io.run_for(50ms);
  EXPECT_EQ(p.a.sctp->unacknowledged_bytes(), 12u * 65536 + 1);
  p.b.sctp->PauseReading(false);
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.a.sctp->unacknowledged_bytes() == 0; }, 30s));
  EXPECT_EQ(p.b.messages.size(), 13u);
}

// The largest message we take is larger than the window we announce: SCTP hands it over
// in parts, which come together again, with other streams' messages around them.
TEST(SctpTest, MessagesLargerThanTheReceiveWindowArriveWhole) {
  SctpPair p;
  constexpr size_t kLargest = 262144;
  p.Connect(kLargest);
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> m(kLargest);
    for (size_t j = 0; j < m.size(); ++j) m[j] = uint8_t(j * 13 + i);
    sent.push_back(std::move(m));
  }
  using R = SctpAssociation::SendResult;
  const std::vector<uint8_t> small{'k', 'l', 'e', 'i', 'n'};
  for (const auto& m : sent) {
    ASSERT_EQ(p.b.sctp->Send(3, kPpidBinary, {}, m), R::Ok);
    ASSERT_EQ(p.b.sctp->Send(5, kPpidString, {}, small), R::Ok);
  }
  ASSERT_TRUE(RunUntil(p.io, [&] { return p.a.messages.size() >= 4; }, 60s));
  std::vector<std::vector<uint8_t>> on3, on5;
  for (const auto& [stream, ppid, data] : p.a.messages) (stream == 3 ? on3 : on5).push_back(data);
  EXPECT_EQ(on3, sent);
  EXPECT_EQ(on5, std::vector<std::vector<uint8_t>>(2, small));
}

constexpr uint8_t kSctpAbortChunk = 6;  // the first chunk's type follows the 12-byte common header

// One end of an association whose packets go straight to the other end's association on
// the same io_context (no DTLS below). A packet still on its way when the other end is
// gone is dropped.
struct PipeEnd {
  std::unique_ptr<SctpAssociation> sctp;
  bool up = false, lost = false;
  int messages = 0;
};

void Pipe(boost::asio::io_context& io, PipeEnd& from, const std::shared_ptr<PipeEnd>& to) {
  from.sctp->send_packet = [&io, to = std::weak_ptr<PipeEnd>(to)](std::span<const uint8_t> p) {
    // An abort takes its time to leave, as through DTLS and a socket on a busy machine,
    // while usrsctp holds its locks for the close.
    if (p.size() > 12 && p[12] == kSctpAbortChunk) std::this_thread::sleep_for(1ms);
    boost::asio::post(io, [to, copy = std::vector<uint8_t>(p.begin(), p.end())] {
      if (auto end = to.lock(); end && end->sctp) end->sctp->HandlePacket(copy);
    });
  };
  from.sctp->on_connected = [&from] { from.up = true; };
  from.sctp->on_closed = [&from] { from.lost = true; };
  from.sctp->on_message = [&from](uint16_t, uint32_t, std::vector<uint8_t>) { ++from.messages; };
}

// A batch of associations from connecting to their end: in turn, one is aborted, one shut
// down in order and one left to its destruction; then all are destroyed one after the
// other. False when a step did not complete.
bool RunPipePairs(boost::asio::io_context& io, int pairs) {
  std::vector<std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>>> all;
  for (int i = 0; i < pairs; ++i) {
    auto a = std::make_shared<PipeEnd>(), b = std::make_shared<PipeEnd>();
    a->sctp = std::make_unique<SctpAssociation>(io, 5000, 5000, 65536);
    b->sctp = std::make_unique<SctpAssociation>(io, 5000, 5000, 65536);
    Pipe(io, *a, b);
    Pipe(io, *b, a);
    if (a->sctp->Start() || b->sctp->Start()) return false;
    all.emplace_back(a, b);
  }
  auto each = [&](auto pred) {
    return [&, pred] { return std::all_of(all.begin(), all.end(), [&](const auto& p) { return pred(*p.first, *p.second); }); };
  };
  if (!RunUntil(io, each([](PipeEnd& a, PipeEnd& b) { return a.up && b.up; }), 30s)) return false;
  for (auto& [a, b] : all) {
    if (a->sctp->Send(1, kPpidString, {}, std::vector<uint8_t>{'o', 'k'}) != SctpAssociation::SendResult::Ok) return false;
  }
  if (!RunUntil(io, each([](PipeEnd&, PipeEnd& b) { return b.messages == 1; }), 30s)) return false;
  // The ends are on the I/O thread, as in a connection: what usrsctp sends from there goes
  // out at once.
  bool ending = false;
  boost::asio::post(io, [&] {
    for (size_t i = 0; i < all.size(); ++i) {
      if (i % 3 == 0) all[i].first->sctp->Close();
      if (i % 3 == 1) all[i].first->sctp->ShutDown();
    }
    ending = true;
  });
  if (!RunUntil(io, [&] {
        for (size_t i = 1; i < all.size(); i += 3) {
          if (!all[i].first->lost || !all[i].second->lost) return false;
        }
        return ending;
      }, 30s)) {
    return false;
  }
  bool destroyed = false;
  boost::asio::post(io, [&] {
    for (auto& [a, b] : all) {
      a->sctp.reset();
      b->sctp.reset();
    }
    destroyed = true;
  });
  return RunUntil(io, [&] { return destroyed; }, 30s);
}

// usrsctp is one for the process: associations of several connections, each on its own
// I/O thread, connect, end and are destroyed at the same time, while each thread's tick
// drives the shared timers. A hang fails the test (after a generous wait) instead of
// holding up the suite.
TEST(SctpTest, AssociationsOnSeveralThreadsComeAndGoTogether) {
  constexpr int kThreads = 3, kBatch = 8, kPairsPerThread = 400;
  const auto give_up = std::chrono::steady_clock::now() + 60s;  // fewer pairs on a slow machine
  std::mutex mu;
  std::condition_variable cv;
  int running = kThreads;
  std::atomic<int> pairs{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context io;
      for (int i = 0; i < kPairsPerThread / kBatch && std::chrono::steady_clock::now() < give_up; ++i) {
        if (!RunPipePairs(io, kBatch)) {
          ++failed;
          break;
        }
        pairs += kBatch;
      }
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }
  bool finished;
  {
    std::unique_lock lock(mu);
    finished = cv.wait_for(lock, 120s, [&] { return running == 0; });
  }
  if (!finished) {
    // The threads cannot be joined: the process ends here, with the count for the log.
    std::fprintf(stderr, "SCTP associations on %d threads hang after %d pairs\n", kThreads, pairs.load());
    std::abort();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(pairs.load(), 0);
}

}  // namespace
}  // namespace orvanta::rtc
