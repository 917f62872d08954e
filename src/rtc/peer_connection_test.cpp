// The peer connection's own rules, without a remote peer: descriptions, candidates,
// callbacks and closing. Traffic with real consoles is covered by the interop tests.

#include "rtc/peer_connection.h"
#include "rtc/impl/connection.h"
#include "rtc/layers/sdp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace orvanta::rtc {

struct PeerConnectionTestAccess {
  // Queues fn on the connection's callback thread without holding the connection.
  static void PostUnowned(PeerConnection& pc, std::function<void()> fn) {
    static_cast<PeerConnectionImpl&>(pc).callbacks_->Post(std::move(fn));
  }
};

namespace {

using namespace std::chrono_literals;

// A stored offer whose candidates all point at loopback, so that no check leaves the host.
std::string Fixture(const std::string& name) {
  const char* dir = std::getenv("OV_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/src/rtc/testdata/" + name, std::ios::binary);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("a=candidate:", 0) == 0) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() > 4) f[4] = "127.0.0.1";
      line.clear();
      for (const auto& w : f) line += (line.empty() ? "" : " ") + w;
      line += "\r";
    }
    out += line + "\n";
  }
  return out;
}

// Records callbacks in order, from whatever thread they come.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::thread::id caller = std::this_thread::get_id();
  bool on_caller_thread = false;

  void Add(std::string e) {
    std::lock_guard lock(mu);
    if (std::this_thread::get_id() == caller) on_caller_thread = true;
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Closes pc and waits until the callback thread has delivered "closed" and let go of the
// connection, so that the last reference is dropped here and the connection's threads end
// before the test's objects (and the process's libraries) go away.
void CloseAndRelease(std::shared_ptr<PeerConnection>& pc) {
  std::promise<void> closed;
  auto done = closed.get_future();
  pc->on_state([&closed](PeerConnectionState s) {
    if (s == PeerConnectionState::Closed) closed.set_value();
  });
  pc->close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 5000 && pc.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pc.use_count(), 1);
  pc.reset();
}

std::shared_ptr<PeerConnection> Make() {
  PeerConnectionConfig config;
  config.ice.include_loopback = true;
  config.ice.gather_host = true;
  auto pc = PeerConnection::Create(config);
  EXPECT_TRUE(pc) << pc.error().text();
  return *pc;
}

#ifdef __linux__
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

TEST(PeerConnectionTest, AnswersAnOfferAndTricklesCandidates) {
  auto pc = Make();
  Recorder rec;
  pc->on_local_candidate([&](std::optional<IceCandidateInit> c) {
    if (!c) return rec.Add("end");
    EXPECT_EQ(c->candidate.rfind("candidate:", 0), 0u);
    EXPECT_EQ(c->sdp_mid, "1");  // the served transport's section
    EXPECT_EQ(c->sdp_mline_index, 1);
    EXPECT_FALSE(c->username_fragment.value_or("").empty());
    rec.Add("candidate");
  });
  EXPECT_FALSE(pc->create_answer());  // no offer yet
  EXPECT_TRUE(pc->add_ice_candidate({"candidate:1 1 udp 1 10.0.0.1 9 typ host", "0", {}, {}}));

  ASSERT_FALSE(pc->set_remote_description(Fixture("chromium_offer.sdp")));
  auto answer = pc->create_answer();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(answer->find("a=fingerprint:sha-256 " + FormatFingerprint(pc->local_fingerprint_sha256())),
            std::string::npos);
  EXPECT_TRUE(pc->local_description().empty());
  EXPECT_TRUE(pc->set_local_description("v=0\r\n"));  // only our own answer
  ASSERT_FALSE(pc->set_local_description(*answer));
  EXPECT_EQ(pc->local_description(), *answer);
  ASSERT_TRUE(rec.WaitFor("end"));
  auto events = rec.Snapshot();
  EXPECT_EQ(events.back(), "end");
  EXPECT_EQ(std::count(events.begin(), events.end(), "end"), 1);

  // Remote candidates: unusable ones are refused without harm; a usable one is taken.
  const IceCandidateInit refused[] = {
      {"candidate:1 1 udp 2122260223 4a1b.local 5000 typ host", "2", {}, {}},
      {"candidate:1 1 udp 2122260223 ::1 5000 typ host", "2", {}, {}},
      {"candidate:1 1 tcp 1518280447 10.0.0.1 9 typ host tcptype active", "2", {}, {}},
      {"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host", "7", {}, {}},        // unknown mid
      {"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host", "2", {}, "other"},   // old ufrag
      {"garbage", {}, 2, {}},
  };
  for (const auto& c : refused) EXPECT_TRUE(pc->add_ice_candidate(c)) << c.candidate;
  EXPECT_FALSE(pc->add_ice_candidate({"", "2", {}, {}}));  // end of candidates
  EXPECT_FALSE(pc->add_ice_candidate({"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", {}, 2, "Kx9q"}));
  EXPECT_TRUE(pc->remote_certificate_der().empty());
  EXPECT_FALSE(rec.on_caller_thread);
  CloseAndRelease(pc);
}

TEST(PeerConnectionTest, AddTrack) {
  auto pc = Make();
  EXPECT_FALSE(pc->add_track("screen", "orvanta"));  // no offer yet
  ASSERT_FALSE(pc->set_remote_description(Fixture("firefox_offer.sdp")));
  EXPECT_FALSE(pc->add_track("scr een", "orvanta"));
  auto sender = pc->add_track("screen", "orvanta");
  ASSERT_TRUE(sender) << sender.error().text();
  EXPECT_FALSE(pc->add_track("screen", "orvanta"));  // one track
  EXPECT_EQ((*sender)->payload_type(), 120);
  EXPECT_NE((*sender)->ssrc(), 0u);
  auto answer = pc->create_answer();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("a=sendonly\r\na=msid:orvanta screen\r\n"), std::string::npos);
  EXPECT_NE(answer->find("a=ssrc:" + std::to_string((*sender)->ssrc()) + " cname:"), std::string::npos);
  EXPECT_FALSE(pc->add_track("screen2", "orvanta"));  // after the answer

  // Before "connected" a write fails; after close it fails and read_rtcp returns.
  auto packet = std::vector<uint8_t>{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff};
  EXPECT_TRUE((*sender)->write(packet));
  auto reader = std::async(std::launch::async, [s = *sender] { return s->read_rtcp(); });
  CloseAndRelease(pc);
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE((*sender)->write(packet));
}

// A later offer keeps our transport and track; a section it adds is rejected, a new
// certificate is refused, new ICE credentials restart ICE.
TEST(PeerConnectionTest, Renegotiation) {
  auto pc = Make();
  const auto first = Fixture("chromium_offer.sdp");
  ASSERT_FALSE(pc->set_remote_description(first));
  auto sender = pc->add_track("screen", "orvanta");
  ASSERT_TRUE(sender);
  auto answer = pc->create_answer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(pc->set_remote_description(first));  // our answer is not set yet
  ASSERT_FALSE(pc->set_local_description(*answer));

  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  auto video = first.substr(first.find("m=video"), first.find("m=application") - first.find("m=video"));
  auto second = replace(replace(first, " 2 IN IP4", " 3 IN IP4"), "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 1 2 3") +
                replace(video, "a=mid:1", "a=mid:3");
  ASSERT_FALSE(pc->set_remote_description(second));
  EXPECT_FALSE(pc->add_track("screen2", "orvanta"));
  auto again = pc->create_answer();
  ASSERT_TRUE(again);
  auto before = ParseOffer(*answer), after = ParseOffer(*again);
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->media.size(), 4u);
  EXPECT_EQ(after->media[3].port, 0);  // the added section
  EXPECT_EQ(after->media[3].mid, "3");
  EXPECT_EQ(after->bundle, before->bundle);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after->media[i].port, before->media[i].port) << i;
    EXPECT_EQ(after->media[i].ice_ufrag, before->media[i].ice_ufrag) << i;
    EXPECT_EQ(after->media[i].direction, before->media[i].direction) << i;
  }
  auto ssrc = "a=ssrc:" + std::to_string((*sender)->ssrc()) + " cname:";
  EXPECT_NE(again->find(ssrc), std::string::npos);
  // The same session, its next version: "o=- <id> <version> IN IP4 ...".
  auto origin = [](const std::string& sdp) {
    std::istringstream line(sdp.substr(sdp.find("o=")));
    std::string dash, id;
    uint64_t version = 0;
    line >> dash >> id >> version;
    return std::pair(id, version);
  };
  EXPECT_EQ(origin(*again).first, origin(*answer).first);
  EXPECT_EQ(origin(*again).second, origin(*answer).second + 1);
  ASSERT_FALSE(pc->set_local_description(*again));
  EXPECT_EQ(pc->local_description(), *again);

  EXPECT_TRUE(pc->set_remote_description(replace(second, "sha-256 0B:30:55", "sha-256 0C:30:55")));
  EXPECT_EQ(pc->create_answer().value_or(""), *again);  // the refused offer changed nothing

  // New credentials restart ICE: new ones of ours, the same certificate and track.
  ASSERT_FALSE(pc->set_remote_description(replace(second, "a=ice-ufrag:Kx9q", "a=ice-ufrag:Zz77")));
  auto restarted = pc->create_answer();
  ASSERT_TRUE(restarted);
  auto r = ParseOffer(*restarted);
  ASSERT_TRUE(r);
  EXPECT_NE(r->media[1].ice_ufrag, after->media[1].ice_ufrag);
  EXPECT_NE(r->media[1].ice_pwd, after->media[1].ice_pwd);
  EXPECT_EQ(r->media[1].fingerprint_sha256, after->media[1].fingerprint_sha256);
  EXPECT_NE(restarted->find(ssrc), std::string::npos);
  CloseAndRelease(pc);
}

TEST(PeerConnectionTest, RefusesOffersItCannotServe) {
  auto pc = Make();
  EXPECT_TRUE(pc->set_remote_description("v=0\r\n"));
  auto offer = Fixture("chromium_offer.sdp");
  for (size_t at; (at = offer.find("a=setup:actpass")) != std::string::npos;) offer.replace(at, 15, "a=setup:holdconn");
  EXPECT_TRUE(pc->set_remote_description(offer));
  EXPECT_FALSE(pc->set_remote_description(Fixture("firefox_offer.sdp")));
  CloseAndRelease(pc);
}

TEST(PeerConnectionTest, CloseFromInsideACallbackEndsWithClosed) {
  auto pc = Make();
  Recorder rec;
  std::weak_ptr<PeerConnection> weak = pc;
  pc->on_state([&](PeerConnectionState s) { rec.Add(StateName(s)); });
  pc->on_local_candidate([&, weak](std::optional<IceCandidateInit>) {
    rec.Add("candidate");
    if (auto p = weak.lock()) p->close();  // returns at once, on this very thread
    rec.Add("close returned");
  });
  ASSERT_FALSE(pc->set_remote_description(Fixture("firefox_offer.sdp")));
  ASSERT_FALSE(pc->set_local_description(*pc->create_answer()));
  ASSERT_TRUE(rec.WaitFor("closed"));
  std::this_thread::sleep_for(100ms);  // anything queued late would show up here
  auto events = rec.Snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "candidate");
  EXPECT_EQ(events[1], "close returned");
  EXPECT_EQ(events.back(), "closed");
  EXPECT_EQ(std::count(events.begin(), events.end(), "closed"), 1);
  EXPECT_EQ(pc->state(), PeerConnectionState::Closed);

  // Every operation afterwards fails harmlessly.
  EXPECT_TRUE(pc->set_remote_description(Fixture("firefox_offer.sdp")));
  EXPECT_FALSE(pc->create_answer());
  EXPECT_TRUE(pc->add_ice_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", {}, {}}));
  EXPECT_FALSE(pc->stats());
  EXPECT_FALSE(static_cast<PeerConnectionImpl&>(*pc).srtp_keys());
  EXPECT_TRUE(pc->remote_certificate_der().empty());
  pc->close();
  EXPECT_FALSE(rec.on_caller_thread);
}

TEST(PeerConnectionTest, LastReferenceDroppedInsideACallback) {
  Recorder rec;
  auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(Make());
  auto& pc = **holder;
  pc.on_state([&](PeerConnectionState s) { rec.Add(StateName(s)); });
  pc.on_local_candidate([&, holder](std::optional<IceCandidateInit>) {
    if (*holder) {
      (*holder)->close();
      holder->reset();  // the callback queue still holds the connection
    }
    rec.Add("candidate");
  });
  ASSERT_FALSE(pc.set_remote_description(Fixture("firefox_offer.sdp")));
  ASSERT_FALSE(pc.set_local_description(*pc.create_answer()));
  holder.reset();
  ASSERT_TRUE(rec.WaitFor("closed"));
}

// Calls from other threads while the connection closes: each returns (an error once the
// close has begun), none waits on the stopped I/O loop. Any hang fails the test.
TEST(PeerConnectionTest, CallsDuringCloseAllReturn) {
  const IceCandidateInit candidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", {}, {}};
  for (int round = 0; round < 40; ++round) {
    auto pc = Make();
    std::promise<void> closed;
    auto closed_future = closed.get_future();
    pc->on_state([&closed](PeerConnectionState s) {
      if (s == PeerConnectionState::Closed) closed.set_value();
    });
    ASSERT_FALSE(pc->set_remote_description(Fixture("chromium_offer.sdp")));
    auto answer = *pc->create_answer();
    auto& impl = static_cast<PeerConnectionImpl&>(*pc);
    auto dc = std::make_shared<DataChannelImpl>(std::weak_ptr<PeerConnectionImpl>(std::static_pointer_cast<PeerConnectionImpl>(pc)),
                                                1, "chat", "", true, std::nullopt, std::nullopt, 65536);

    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void()>> calls = {
        [&] { (void)pc->stats(); },
        [&] { (void)impl.srtp_keys(); },
        [&] { (void)pc->add_ice_candidate(candidate); },
        [&] { (void)dc->send_text("x"); },
        [&] {
          (void)pc->set_local_description(answer);
          (void)pc->set_remote_description(Fixture("chromium_offer.sdp"));
        },
    };
    std::vector<std::thread> threads;
    for (auto& call : calls) {
      ++running;
      threads.emplace_back([&, call] {
        while (!stop) {
          call();
          std::this_thread::yield();
        }
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
    pc->close();
    ASSERT_EQ(closed_future.wait_for(30s), std::future_status::ready) << "round " << round;
    std::this_thread::sleep_for(2ms);  // calls after the close as well
    stop = true;
    bool returned;
    {
      std::unique_lock lock(mu);
      returned = cv.wait_for(lock, 30s, [&] { return running == 0; });
    }
    if (!returned) {
      ADD_FAILURE() << "a call hangs after close, round " << round;
      std::abort();  // the hung thread cannot be joined
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(pc->stats().error().text(), "verbinding is gesloten");
    EXPECT_TRUE(dc->send_text("x"));
    for (int i = 0; i < 5000 && pc.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  }
}

TEST(PeerConnectionTest, DestroyedWithoutClose) {
  Recorder rec;
  {
    auto pc = Make();
    pc->on_state([&](PeerConnectionState s) { rec.Add(StateName(s)); });
    ASSERT_FALSE(pc->set_remote_description(Fixture("chromium_offer.sdp")));
    ASSERT_FALSE(pc->set_local_description(*pc->create_answer()));
  }
  // Destruction alone stops everything; no callback runs on a destroyed connection.
  std::this_thread::sleep_for(50ms);
  for (const auto& e : rec.Snapshot()) EXPECT_NE(e, "closed");
}

// A connection whose owner lets go of it ends in the owner's call, with its threads: the
// callbacks still queued do not keep it, and none of them runs any more.
TEST(PeerConnectionTest, LettingGoEndsItInTheOwnersCall) {
  Recorder rec;
  auto pc = Make();
  std::weak_ptr<PeerConnection> weak = pc;
  std::promise<void> entered, release;
  auto released = release.get_future();
  // The callback thread busy with something else, so that a callback waits behind it.
  PeerConnectionTestAccess::PostUnowned(*pc, [&] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  static_cast<PeerConnectionImpl&>(*pc).PostCallback([&] { rec.Add("after the owner let go"); });
  // The destruction waits for the callback thread, so that thread is let go of once the
  // destruction has begun (or, when it does not begin, after a generous wait, and fails).
  bool ended = false;
  std::thread watcher([&] {
    for (int i = 0; i < 20000 && !ended; ++i) {
      ended = weak.expired();
      if (!ended) std::this_thread::sleep_for(1ms);
    }
    release.set_value();
  });
  pc.reset();
  watcher.join();
  EXPECT_TRUE(ended) << "the connection outlived its owner's call";
  EXPECT_TRUE(rec.Snapshot().empty());
}

#ifdef __linux__
// A connection that ends on its callback thread while the process exits (its owner let go
// during a callback) ends before the exit goes on: none of its threads is left when the
// libraries clean up. The exit's last step counts the threads left.
size_t threads_at_start = 0;
std::promise<void> exiting;

TEST(PeerConnectionTest, ExitWaitsForAConnectionEndingOnItsCallbackThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  EXPECT_EXIT(
      {
        // ThreadSanitizer starts a thread of its own with the process's first thread: one
        // made and ended here has it counted at the start.
        std::thread([] {}).join();
        threads_at_start = Threads();
        std::atexit([] {
          // Besides this one, only usrsctp's own thread, which lives as long as the process.
          if (Threads() > threads_at_start + 1) std::_Exit(3);
        });
        auto pc = Make();
        std::promise<void> entered;
        static_cast<PeerConnectionImpl&>(*pc).PostCallback([&] {
          entered.set_value();
          exiting.get_future().wait();
        });
        entered.get_future().wait();
        pc.reset();  // the running callback holds the connection: it ends there
        std::atexit([] { exiting.set_value(); });  // the exit's first step
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

#ifdef __linux__
// A connection that a channel's send or close holds until the process exits, and whose
// end waits for the exit's last step (or, when that step waits for it, a second).
std::promise<void> exit_begun;
std::promise<void> exit_checked;
std::atomic<bool> host_ended{false};

struct HeldHost final : ChannelHost {
  std::promise<void> entered;
  Error QueueSend(const std::shared_ptr<DataChannelImpl>&, uint32_t, std::vector<uint8_t>) override {
    Hold();
    return {};
  }
  void QueueClose(const std::shared_ptr<DataChannelImpl>&) override { Hold(); }
  void Hold() {
    entered.set_value();
    exit_begun.get_future().wait();
  }
  ~HeldHost() {
    exit_checked.get_future().wait_for(1s);
    host_ended = true;
  }
};

// A channel's send or close that lets go of its connection last (the owner let go during
// the call) ends the connection on the caller's thread, such as the channel's own
// callback thread: the process's exit waits for that end, as for a callback's.
TEST(DataChannelTest, ExitWaitsForAConnectionEndingInASendOrClose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  for (bool close : {false, true}) {
    EXPECT_EXIT(
        {
          std::atexit([] {  // the exit's last step
            bool ended = host_ended;
            exit_checked.set_value();
            if (!ended) std::_Exit(3);
          });
          auto host = std::make_shared<HeldHost>();
          auto entered = host->entered.get_future();
          auto dc = std::make_shared<DataChannelImpl>(std::weak_ptr<ChannelHost>(host), 1, "chat", "", true,
                                                      std::nullopt, std::nullopt, 65536);
          std::thread([dc, close] {
            if (close) {
              dc->close();
            } else {
              (void)dc->send_text("x");
            }
          }).detach();
          entered.wait();
          host.reset();  // the call holds the connection: it ends there
          std::atexit([] { exit_begun.set_value(); });  // the exit's first step
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << (close ? "close" : "send");
  }
}
#endif

// A channel's callback thread ends with its close, even while the channel is still held
// (the connection keeps a channel the console has not reset yet, the owner may keep it).
TEST(DataChannelTest, ClosedChannelsKeepNoThread) {
#ifdef __linux__
  const auto threads = Threads;
  const size_t before = threads();
  std::vector<std::shared_ptr<DataChannelImpl>> held;
  for (uint16_t i = 0; i < 64; ++i) {
    held.push_back(std::make_shared<DataChannelImpl>(std::weak_ptr<ChannelHost>(), i, "x", "", true, std::nullopt,
                                                     std::nullopt, 65536));
  }
  EXPECT_GE(threads(), before + 64);
  for (auto& dc : held) dc->DeliverLast([dc = dc.get()] { dc->FireClose(); });
  for (auto& dc : held) dc->WaitDelivered();
  auto end = std::chrono::steady_clock::now() + 30s;
  while (threads() > before + 8 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_LE(threads(), before + 8) << "of " << before << " before the channels";
#else
  GTEST_SKIP() << "counts the threads in /proc";
#endif
}

// Limits are checked before anything is queued; a channel without its connection refuses
// what passed them with "verbinding is gesloten".
TEST(DataChannelTest, MessageLimits) {
  auto channel = [](uint64_t peer_max) {
    return std::make_shared<DataChannelImpl>(std::weak_ptr<ChannelHost>(), 1, "chat", "", true, std::nullopt,
                                             std::nullopt, peer_max);
  };
  const std::string gone = "verbinding is gesloten", large = "bericht te groot voor het datakanaal",
                    peer = "bericht groter dan de peer aanneemt";
  struct Case {
    uint64_t peer_max;
    bool binary;
    size_t size;
    std::string error;
  };
  const Case cases[] = {
      {65536, false, 65536, gone}, {65536, false, 65537, large}, {0, false, 65536, gone},
      {65536, true, 16384, gone},  {65536, true, 16385, large},  {1000, true, 1001, peer},
      {1000, false, 1000, gone},   {65536, false, 0, gone},      {65536, true, 0, gone},
  };
  for (const auto& c : cases) {
    auto dc = channel(c.peer_max);
    std::string payload(c.size, 'a');
    auto err = c.binary ? dc->send(std::vector<uint8_t>(payload.begin(), payload.end())) : dc->send_text(payload);
    EXPECT_EQ(err.text(), c.error) << c.peer_max << " " << c.binary << " " << c.size;
    EXPECT_EQ(dc->buffered_amount(), 0u);
  }
  auto dc = channel(65536);
  EXPECT_TRUE(dc->is_open());
  dc->close();
  EXPECT_FALSE(dc->is_open());
  EXPECT_EQ(dc->send_text("x").text(), "datakanaal is niet open");
}

}  // namespace
}  // namespace orvanta::rtc
