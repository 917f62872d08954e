/*
 * Tests the WebSocket client end to end against a scripted rendezvous server process, and its dial
 * failures against raw loopback listeners and stub resolvers. Each server-backed test starts a
 * server with a JSON script of steps per connection and dials it with a trust built from that
 * server's CA. It then drives Read, WriteText, Ping, Close and Abort, and finally calls Finish to
 * collect the server's recorded events and check their outcome. Limits that must pass without real
 * waiting run on a FakeClock, and Reader keeps a read pending on its own thread so other calls can
 * overlap it.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/signal.h"
#include "net/errors.h"
#include "net/testing.h"
#include "tests/e2e/server_process.h"

namespace orvanta::net {
namespace {

using namespace std::chrono_literals;
using e2e::Event;
using e2e::RendezvousServer;

std::unique_ptr<RendezvousServer> StartServer(const std::string& script, const std::string& cert = "good",
                                              bool plain = false) {
  auto server = RendezvousServer::Start({.script = script, .cert = cert, .plain = plain});
  if (!server) ADD_FAILURE() << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// The options trust only this server's CA and leave the resolver and read hook empty, so the
// system resolver is used; a null clock means the system clock.
DialOptions Trusting(const RendezvousServer& server, Clock* clock = nullptr) {
  return {.clock = clock, .test = MakeTestTrust(server.ca_pem()), .resolve = {}, .test_on_read = {}};
}

// Dials the server's default URL with no stop and a 10-second limit; as with StartServer, a
// failure is recorded and yields null.
std::unique_ptr<WebSocket> MustDial(const RendezvousServer& server, Clock* clock = nullptr) {
  auto ws = WebSocket::Dial(server.Url(), {}, 10s, Trusting(server, clock));
  if (!ws) ADD_FAILURE() << ws.error().text();
  return ws ? std::move(*ws) : nullptr;
}

// A conn of 0 matches every connection; any other value keeps only that connection's events, in
// their recorded order.
std::vector<Event> Of(const std::vector<Event>& events, const std::string& kind, int conn = 0) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.event == kind && (conn == 0 || e.conn == conn)) out.push_back(e);
  }
  return out;
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::ServerAvailable()) GTEST_SKIP() << "no test rendezvous server (OV_E2E_SERVER)";
  }
};

// Reads on its own thread until the connection ends, as the agent's read loop does.
class Reader {
 public:
  // thread_ is a jthread, so destroying a Reader requests stop and joins, and the stop token
  // passed to Read ends a pending read. thread_ is declared last, so the mutex, texts and error
  // exist before the thread starts and are destroyed after it is joined. Binary messages are
  // recorded alongside the text ones, and the first error is kept in end_ and ends the loop.
  explicit Reader(WebSocket& ws) : thread_([this, &ws](std::stop_token stop) {
      for (;;) {
        auto msg = ws.Read(stop);
        std::lock_guard lock(mu_);
        if (!msg) {
          end_ = msg.error();
          return;
        }
        texts_.push_back(msg->data);
      }
    }) {}

  // Real-time wait for a message with this text.
  bool WaitFor(const std::string& text) {
    // Polls up to 1000 times with 5 ms sleeps, about five seconds of real time, whatever clock the
    // connection uses.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (std::find(texts_.begin(), texts_.end(), text) != texts_.end()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Blocks until the read loop ends, so it should be called only after something ends the
  // connection (Close, Abort or the server's close); end_ is read without the lock because the
  // join orders it after the thread's write.
  Error Join() {
    thread_.join();
    return end_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  Error end_;
  std::jthread thread_;
};

// The script expects "hallo", then sends a text, a binary with a NUL byte, a text that is not
// UTF-8, a 300-byte text and a close with code 4001 and a reason. The accept event then shows
// which headers the handshake sent.
TEST_F(WebSocketTest, ExchangesTextAndBinaryWithOnlyTheHandshakeHeaders) {
  auto server = StartServer(R"({"connections": [[
      {"expect": "hallo"}, {"send": "tekst"}, {"send_binary": "bin\u0000ary"},
      {"send_text_hex": "ff41"}, {"send_big": 300},
      {"close": 4001, "reason": "klaar"}]]})");
  ASSERT_TRUE(server);
  auto ws = MustDial(*server);
  ASSERT_TRUE(ws);
  // WriteText returns an Error that converts to false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(ws->WriteText("hallo", {}, 10s));
  auto text = ws->Read({});
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->data, "tekst");
  EXPECT_FALSE(text->binary);
  auto binary = ws->Read({});
  ASSERT_TRUE(binary) << binary.error().text();
  // The explicit length of 7 keeps the embedded NUL, at which the bare literal would end.
  EXPECT_EQ(binary->data, std::string("bin\0ary", 7));
  EXPECT_TRUE(binary->binary);
  // Text that is not UTF-8 is handed on as it came, for the reader's parser to refuse.
  auto invalid = ws->Read({});
  ASSERT_TRUE(invalid) << invalid.error().text();
  EXPECT_EQ(invalid->data, "\xff" "A");
  EXPECT_FALSE(invalid->binary);
  auto longer = ws->Read({});
  ASSERT_TRUE(longer) << longer.error().text();
  EXPECT_EQ(longer->data, std::string(300, 'x'));
  EXPECT_FALSE(longer->binary);
  // Once the server's close is read, Read fails with kClosed, PeerCloseCode holds 4001, and a
  // later write fails with kClosed instead of waiting out its limit.
  auto end = ws->Read({});
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kClosed));
  EXPECT_EQ(end.error().text(), "verbinding gesloten door de server (code 4001)");
  EXPECT_EQ(ws->PeerCloseCode(), 4001);
  EXPECT_TRUE(ws->WriteText("te laat", {}, 1s).Is(kClosed));

  auto events = server->Finish();
  EXPECT_EQ(e2e::Outcome(events), "ok");
  auto accepted = Of(events, "accept");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].text, "/agent");
  // The headers go into a map, so a repeated name would count once; the check wants exactly these
  // five names and no others.
  std::map<std::string, std::string> headers(accepted[0].headers.begin(), accepted[0].headers.end());
  std::set<std::string> names;
  for (const auto& [name, value] : headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  EXPECT_EQ(headers["host"], "localhost:" + std::to_string(server->port()));
  EXPECT_EQ(accepted[0].sni, "localhost");
}

TEST_F(WebSocketTest, DialVerifiesTheServer) {
  struct Case {
    const char* name;
    const char* cert;
    bool plain;
    bool trust;
    bool allow_plain;
    const char* host;
    const char* error;  // empty: the dial succeeds
  };
  // Only the wrong certificate and the untrusted CA must fail with kCertificate; a plain server
  // without permission fails with an error of another kind.
  const Case cases[] = {
      {"address in the certificate", "good", false, true, false, "127.0.0.1", ""},
      {"name in the certificate", "good", false, true, false, "localhost", ""},
      {"name not in the certificate", "wrong", false, true, false, "localhost",
       "certificaat van de server niet vertrouwd: niet uitgegeven voor localhost"},
      {"unknown CA", "good", false, false, false, "localhost",
       "certificaat van de server niet vertrouwd: onbekende uitgever"},
      {"plain without permission", "good", true, true, false, "localhost", "alleen wss:// is toegestaan"},
      {"plain in a test", "good", true, true, true, "localhost", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(R"({"linger": 15})", c.cert, c.plain);
    ASSERT_TRUE(server);
    DialOptions options;
    // Without trust options.test stays null, so the dial has no test trust and the test CA is
    // unknown, which is the "unknown CA" case.
    if (c.trust) options.test = MakeTestTrust(server->ca_pem(), c.allow_plain);
    auto ws = WebSocket::Dial(server->Url("/agent", c.host), {}, 10s, options);
    // An empty error text marks a case in which the dial must succeed.
    if (*c.error == '\0') {
      EXPECT_TRUE(ws) << ws.error().text();
      if (!c.plain) {
        std::vector<Event> accepted;
        // The accept event may be recorded after Dial returns, so it polls for up to about five
        // seconds; plain cases skip this, as no TLS means no SNI to check.
        for (int i = 0; i < 1000 && accepted.empty(); ++i) {
          accepted = Of(server->Events(), "accept");
          if (accepted.empty()) std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(accepted.size(), 1u);
        // A name goes out as SNI, an address does not.
        EXPECT_EQ(accepted[0].sni, std::string(c.host) == "localhost" ? "localhost" : "");
      }
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().text(), c.error);
      EXPECT_EQ(ws.error().Is(kCertificate), c.cert == std::string("wrong") || !c.trust);
    }
  }
}

// The kernel completes TCP connects into the listen backlog without an accept, so the TLS
// handshake waits forever and only the limit or the stop can end the dial. The clock stays
// advanced after the first dial, so the second dial's 20-second deadline starts from there.
TEST_F(WebSocketTest, DialEndsAtItsLimitOrItsStop) {
  // A listener that never accepts: TCP connects, TLS never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/agent";

  FakeClock clock;
  // Waits until one sleeper is registered, that is, until the dial waits on its deadline, then
  // advances the whole 20 seconds to reach it.
  std::jthread limit([&] {
    clock.WaitForSleepers(1);
    clock.Advance(20s);
  });
  auto timed_out = WebSocket::Dial(url, {}, 20s, {.clock = &clock, .test = nullptr, .resolve = {}, .test_on_read = {}});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kTimeout)) << timed_out.error().text();

  std::stop_source stop;
  std::jthread stopper([&] {
    clock.WaitForSleepers(1);
    stop.request_stop();
  });
  auto stopped = WebSocket::Dial(url, stop.get_token(), 20s, {.clock = &clock, .test = nullptr, .resolve = {}, .test_on_read = {}});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kStopped)) << stopped.error().text();
}

// The name lookup counts towards the dial: a resolver that does not answer is left
// behind at the time limit or the stop.
TEST(WebSocketDial, LimitAndStopCoverTheNameLookup) {
  // Pending lives in a shared_ptr because lookups left behind after Dial returns still hold the
  // resolver's copy of it; answer holds each lookup back and asked counts how many have begun.
  struct Pending {
    Gate answer;
    std::atomic<int> asked{0};
  };
  auto pending = std::make_shared<Pending>();
  FakeClock clock;
  DialOptions options;
  options.clock = &clock;
  // No port is given in the URL, so the resolver is expected to be asked for 443.
  options.resolve = [pending](const std::string& host, uint16_t port) -> Result<std::vector<std::string>> {
    EXPECT_EQ(host, "rendezvous.example.invalid");
    EXPECT_EQ(port, 443);
    ++pending->asked;
    pending->answer.Wait();
    return std::vector<std::string>{"127.0.0.1"};
  };
  const std::string url = "wss://rendezvous.example.invalid/agent";

  std::jthread limit([&] {
    // Waiting for a deadline exactly 20 seconds ahead shows that the dial has armed its limit
    // before the advance; a failed ASSERT here ends only this lambda.
    ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + 20s));
    clock.Advance(20s);
  });
  auto timed_out = WebSocket::Dial(url, {}, 20s, options);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kTimeout)) << timed_out.error().text();
  limit.join();

  std::stop_source stop;
  std::jthread stopper([&] {
    while (pending->asked.load() < 2) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  auto stopped = WebSocket::Dial(url, stop.get_token(), 20s, options);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kStopped)) << stopped.error().text();
  // Opening the gate releases both stranded lookups, which still hold their own reference to
  // pending.
  pending->answer.Open();  // the lookups end on their own
}

// A loopback listener that reads one connection's request and answers it with the given
// bytes, then closes the connection.
class RawServer {
 public:
  // Accepts one connection, reads up to the blank line that ends the request's headers, writes the
  // whole answer, then shuts the socket down and closes it. An error at any step silently ends the
  // chain and leaves written_ at 0. The bounded send buffer limits how much of the answer the
  // kernel can hold, so Written tracks what the client actually took.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    acceptor_.async_accept(socket_, [this](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      socket_.set_option(boost::asio::socket_base::send_buffer_size(65536), ignored);
      boost::asio::async_read_until(socket_, request_, "\r\n\r\n", [this](const boost::system::error_code& ec, size_t) {
        if (ec) return;
        boost::asio::async_write(socket_, boost::asio::buffer(answer_), [this](const boost::system::error_code&, size_t n) {
          written_ = n;
          boost::system::error_code ignored;
          socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
          socket_.close(ignored);
        });
      });
    });
    // run_for returns once the close leaves no work, or after 60 seconds; either way ended_ opens
    // so that Written can return.
    thread_ = std::thread([this] {
      io_.run_for(60s);
      ended_.Open();
    });
  }
  // stop ends run_for early if the connection never came or never finished, so the join cannot
  // hang.
  ~RawServer() {
    io_.stop();
    thread_.join();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/agent"; }
  // How much of the answer the server could write before the client went (or all of it).
  size_t Written() {
    // Waits for the I/O thread to end, so written_ holds its final count.
    ended_.Wait();
    return written_;
  }

 private:
  std::string answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket socket_{io_};
  boost::asio::streambuf request_;
  std::atomic<size_t> written_{0};
  Gate ended_;
  std::thread thread_;
};

// A failed upgrade names what the server did: an answer with another status, or a
// connection that ended before a whole answer came, or an answer that is no upgrade.
TEST(WebSocketDial, FailedUpgradeSaysWhatHappened) {
  const struct {
    const char* name;
    std::string answer;
    // Error texts are compared in full, except that one ending in "..." is compared only as a
    // prefix.
    std::string error;  // the whole text, or its beginning where it ends in "..."
  } cases[] = {
      {"closed without an answer", "", "websocket-handshake mislukt: verbinding verbroken"},
      {"a cut-off 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnec",
       "websocket-handshake mislukt: verbinding verbroken"},
      {"another status", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "websocket-handshake geweigerd (HTTP 403)"},
      {"a 101 with a wrong key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n",
       "websocket-handshake mislukt: protocolfout (code ..."},
      {"no HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "websocket-handshake mislukt: protocolfout (code ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    // The trust has no CA but allows plain connections, because RawServer answers over bare TCP.
    auto ws = WebSocket::Dial(server.Url(), {}, 20s, {.clock = nullptr, .test = MakeTestTrust("", true), .resolve = {}, .test_on_read = {}});
    ASSERT_FALSE(ws);
    if (c.error.ends_with("...")) {
      // rfind(prefix, 0) returns 0 only when the text begins with the prefix; the rest, after
      // "code", is not fixed here.
      EXPECT_EQ(ws.error().text().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << ws.error().text();
    } else {
      EXPECT_EQ(ws.error().text(), c.error);
    }
  }
}

// The upgrade's answer counts every byte read, framing included: a refusal whose chunk
// extension never ends (16 MB of it) ends the dial long before its end.
TEST(WebSocketDial, UpgradeAnswerIsBounded) {
  // "1;" opens a chunk of size 1 whose extension runs on for 16 million bytes with no line end, so
  // the answer's header never finishes.
  RawServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(16'000'000, 'a'));
  // The 120-second limit is far longer than the read should take, so the size bound, not the
  // limit, must end the dial.
  auto ws = WebSocket::Dial(server.Url(), {}, 120s, {.clock = nullptr, .test = MakeTestTrust("", true), .resolve = {}, .test_on_read = {}});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text(), "websocket-handshake mislukt: antwoord te groot");
  EXPECT_TRUE(ws.error().Is(kTooLarge));
  // What the client read (at most 64 KiB) and what the sockets hold between them.
  EXPECT_LT(server.Written(), 4u << 20);
}

// An exception on the connection's I/O thread (here from the test's hook, as Asio's own
// would be) ends the connection, not the process: the pending read fails with it, and
// every later call fails at once instead of waiting for a thread that is gone.
TEST_F(WebSocketTest, AnExceptionOnTheIoThreadEndsTheConnection) {
  // The server sends "een" and then stays open, so the read completes and the hook runs on its
  // completion, throwing bad_alloc.
  auto server = StartServer(R"({"connections": [[{"send": "een"}, {"sleep": 0.5}]], "linger": 1})");
  ASSERT_TRUE(server);
  DialOptions options = Trusting(*server);
  options.test_on_read = [] { throw std::bad_alloc(); };
  auto ws = WebSocket::Dial(server->Url(), {}, 10s, options);
  ASSERT_TRUE(ws) << ws.error().text();
  auto msg = (*ws)->Read({});
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().text(), "verbinding afgebroken: onvoldoende geheugen");
  EXPECT_TRUE(msg.error().Is(kClosed));
  // After the I/O thread has ended, every later call returns kClosed at once.
  auto again = (*ws)->Read({});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kClosed)) << again.error().text();
  EXPECT_TRUE((*ws)->WriteText("twee", {}).Is(kClosed));
  EXPECT_TRUE((*ws)->Ping({}).Is(kClosed));
}

// What the name lookup throws is the dial's error; the lookup's own thread would end the
// process.
TEST(WebSocketDial, ALookupThatThrowsIsAnError) {
  DialOptions options;
  options.resolve = [](const std::string&, uint16_t) -> Result<std::vector<std::string>> { throw std::bad_alloc(); };
  auto ws = WebSocket::Dial("wss://rendezvous.example.invalid/agent", {}, 60s, options);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text(), "onvoldoende geheugen");
}

// Messages of exactly kReadLimit bytes, text and binary, pass; one byte more fails with kTooLarge
// and the server expects a close with status 1009.
TEST_F(WebSocketTest, ReadLimitRefusesTheLargerMessage) {
  auto server = StartServer(R"({"connections": [[
      {"send_big": 65536}, {"send_big": 65536, "binary": true}, {"send_big": 65537},
      {"expect_close": 1009}]]})");
  ASSERT_TRUE(server);
  auto ws = MustDial(*server);
  ASSERT_TRUE(ws);
  for (bool binary : {false, true}) {
    auto msg = ws->Read({});
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(msg->data.size(), kReadLimit);
    EXPECT_EQ(msg->binary, binary);
  }
  auto big = ws->Read({});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kTooLarge)) << big.error().text();
  EXPECT_EQ(e2e::Outcome(server->Finish()), "ok");
}

TEST_F(WebSocketTest, PingWaitsForThePongThatTheReaderTakes) {
  auto server = StartServer(R"({"connections": [[
      {"expect_ping": true}, {"pongs": false}, {"send": "stil"},
      {"expect_ping": true}, {"expect": "nog open"}, {"expect_close": 1000}]]})");
  ASSERT_TRUE(server);
  FakeClock clock;
  auto ws = MustDial(*server, &clock);
  ASSERT_TRUE(ws);
  Reader reader(*ws);

  // The server still answers this ping, and the pong is taken by the reader thread while Ping
  // waits for it.
  EXPECT_FALSE(ws->Ping({}, 60s));
  // "stil" comes after the step that stops pongs, so its arrival shows that the next ping will go
  // unanswered.
  ASSERT_TRUE(reader.WaitFor("stil"));

  Error unanswered;
  std::jthread pinger([&] { unanswered = ws->Ping({}, 60s); });
  ASSERT_TRUE(clock.WaitForSleepers(2));  // the reader and the pinger
  // Waits until the server has recorded the second ping, so the clock moves only after it was
  // sent.
  for (int i = 0; i < 1000 && Of(server->Events(), "ping").size() < 2; ++i) std::this_thread::sleep_for(5ms);
  // 59 seconds is one short of the 60-second limit; the real 20 ms sleep gives the pinger time to
  // end too early, and then the last second reaches the limit exactly.
  clock.Advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.Sleepers(), 2);  // still waiting
  clock.Advance(1s);
  pinger.join();
  EXPECT_TRUE(unanswered.Is(kTimeout));
  EXPECT_EQ(unanswered.text(), "geen pong ontvangen: tijdslimiet overschreden");

  // A missing pong leaves the connection as it was.
  EXPECT_FALSE(ws->WriteText("nog open", {}, 10s));
  EXPECT_FALSE(ws->Close(1000, "klaar"));
  EXPECT_TRUE(reader.Join().Is(kClosed));
  EXPECT_EQ(e2e::Outcome(server->Finish()), "ok");
}

// Each of the three connections gets its own Close while the reader is pending; the server's
// connections are listed in dial order, each expecting that code and reason.
TEST_F(WebSocketTest, CloseSendsCodeAndReasonWhileAReadIsPending) {
  auto server = StartServer(R"({"connections": [
      [{"expect_close": 1000, "reason": "geweigerd"}],
      [{"expect_close": 1008, "reason": "protocolfout"}],
      [{"expect_close": 1008, "reason": "ongeldig bericht"}]]})");
  ASSERT_TRUE(server);
  const std::pair<int, const char*> closes[] = {{1000, "geweigerd"}, {1008, "protocolfout"}, {1008, "ongeldig bericht"}};
  for (const auto& [code, reason] : closes) {
    auto ws = MustDial(*server);
    ASSERT_TRUE(ws);
    Reader reader(*ws);
    EXPECT_FALSE(ws->Close(code, reason));
    EXPECT_TRUE(reader.Join().Is(kClosed));
    EXPECT_TRUE(ws->WriteText("na de close", {}, 1s).Is(kClosed));
  }
  EXPECT_EQ(e2e::Outcome(server->Finish()), "ok");
}

TEST_F(WebSocketTest, AbortAndStopEndAPendingReadAtOnce) {
  auto server = StartServer(R"({"connections": [
      [{"expect_close": 1006}], [{"expect_close": 1006}]]})");
  ASSERT_TRUE(server);

  // The 20 ms sleep lets the reader's Read begin before Abort; the server expects 1006 because no
  // close frame is sent.
  auto aborted = MustDial(*server);
  ASSERT_TRUE(aborted);
  Reader reader(*aborted);
  std::this_thread::sleep_for(20ms);
  aborted->Abort();
  const Error end = reader.Join();
  EXPECT_TRUE(end.Is(kClosed)) << end.text();
  EXPECT_TRUE(aborted->WriteText("weg", {}, 1s).Is(kClosed));
  EXPECT_TRUE(aborted->Ping({}, 1s).Is(kClosed));

  // Read has no limit here, so only the stop can end it; the server again expects 1006 because no
  // close frame is sent.
  auto stopped = MustDial(*server);
  ASSERT_TRUE(stopped);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto read = stopped->Read(stop.get_token());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kStopped));
  EXPECT_EQ(e2e::Outcome(server->Finish()), "ok");
}

// Four writers send 50 messages each while a pinger sends 20 pings and the reader stays pending;
// the server answers "alles" only after 200 messages have arrived.
TEST_F(WebSocketTest, WritersPingerReaderAndCloserShareOneConnection) {
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  auto server = StartServer(R"({"connections": [[
      {"expect_any": 200, "within": 10}, {"send": "alles"}, {"expect_close": 1000}]]})");
  ASSERT_TRUE(server);
  auto ws = MustDial(*server);
  ASSERT_TRUE(ws);
  Reader reader(*ws);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int n = 0; n < kEach; ++n) {
          // Each text is "w<writer>-<n>-" padded to 3000 bytes with the writer's letter; writer
          // 2's message n = 4 begins "w2-4-" and ends with 'c'.
          std::string text = "w";
          text.append(std::to_string(w)).append("-").append(std::to_string(n)).append("-");
          text.resize(3000, static_cast<char>('a' + w));
          EXPECT_FALSE(ws->WriteText(text, {}, 10s));
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const Error err = ws->Ping({}, 10s);
        EXPECT_FALSE(err) << err.text();
      }
    });
  }
  ASSERT_TRUE(reader.WaitFor("alles"));
  EXPECT_FALSE(ws->Close(1000, "klaar"));
  EXPECT_TRUE(reader.Join().Is(kClosed));

  auto events = server->Finish();
  EXPECT_EQ(e2e::Outcome(events), "ok");
  auto received = Of(events, "recv");
  ASSERT_EQ(received.size(), size_t{kWriters * kEach});
  int next[kWriters] = {};
  for (const Event& e : received) {
    ASSERT_EQ(e.size, 3000u);
    // A single digit at text[1] names the writer, which holds while kWriters stays below 10.
    const int w = e.text[1] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << e.text.substr(0, 20);
    // Each writer's messages arrive whole and in its order.
    EXPECT_EQ(e.text.substr(0, e.text.find('-', 3) + 1), "w" + std::to_string(w) + "-" + std::to_string(next[w]) + "-");
    EXPECT_EQ(e.text.back(), 'a' + w);
    ++next[w];
  }
}

// The server sleeps without reading, so 60000-byte writes with a 300 ms limit each pile up until
// one of them times out. After that timeout every write fails with kClosed.
TEST_F(WebSocketTest, AWriteThatCannotFinishAbortsTheConnection) {
  // The server stops reading, so the socket's buffers fill and a write stalls.
  auto server = StartServer(R"({"connections": [[{"sleep": 15}]]})");
  ASSERT_TRUE(server);
  auto ws = MustDial(*server);
  ASSERT_TRUE(ws);
  const std::string piece(60000, 'x');
  Error err;
  for (int i = 0; i < 4000 && !err; ++i) err = ws->WriteText(piece, {}, 300ms);
  ASSERT_TRUE(err.Is(kTimeout)) << err.text();
  EXPECT_TRUE(ws->WriteText("daarna", {}, 1s).Is(kClosed));
}

}  // namespace
}  // namespace orvanta::net
