#include "net/https.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <thread>

#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#endif

#include "net/errors.h"
#include "net/websocket.h"
#include "net/testing.h"
#include "tests/e2e/server_process.h"

namespace orvanta::net {
namespace {

using namespace std::chrono_literals;

class HttpsGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::ServerAvailable()) GTEST_SKIP() << "no test rendezvous server (OV_E2E_SERVER)";
    auto started = e2e::RendezvousServer::Start({.script = R"({"linger": 30, "http": {
        "/ok": {"body": "inhoud"},
        "/weg": {"status": 404, "body": "niet gevonden"},
        "/weg-groot": {"status": 404, "size": 20000},
        "/elders": {"status": 302, "headers": {"Location": "https://elders.invalid/"}},
        "/precies": {"size": 16384},
        "/te-groot": {"size": 16385},
        "/traag": {"delay": 20, "body": "laat"}}})"});
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }

  GetOptions Options() {
    if (!trust_) trust_ = MakeTestTrust(server_->ca_pem());
    GetOptions options;
    options.test = trust_;
    return options;
  }
  std::string Url(const char* path) { return "https://localhost:" + std::to_string(server_->port()) + path; }

  std::unique_ptr<e2e::RendezvousServer> server_;
  std::shared_ptr<const TestTrust> trust_;
};

TEST_F(HttpsGetTest, ReturnsStatusAndBodyWithinTheLimits) {
  struct Case {
    const char* path;
    int status;
    size_t body;
    const char* error;
  };
  const Case cases[] = {
      {"/ok", 200, 6, ""},
      {"/weg", 404, 13, ""},
      {"/precies", 200, 16384, ""},
      {"/te-groot", 0, 0, "antwoord te groot"},
      {"/elders", 0, 0, "geen doorverwijzingen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = HttpsGet(Url(c.path), {}, Options());
    if (*c.error != '\0') {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body.size(), c.body);
    EXPECT_EQ(response->body_bytes, c.body);
  }
  auto ok = HttpsGet(Url("/ok"), {}, Options());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "inhoud");

  // The request carries no header of its own beyond Host.
  for (const e2e::Event& e : server_->Events()) {
    if (e.event != "http") continue;
    ASSERT_EQ(e.headers.size(), 1u) << e.text;
    EXPECT_EQ(e.headers[0].first, "host");
    EXPECT_EQ(e.headers[0].second, "localhost:" + std::to_string(server_->port()));
  }
}

TEST_F(HttpsGetTest, SinkTakesTheBodyAndCanEndTheRequest) {
  GetOptions options = Options();
  std::string got;
  options.sink = [&](std::string_view piece) {
    got.append(piece);
    return Error();
  };
  auto response = HttpsGet(Url("/precies"), {}, options);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(got, std::string(16384, 'x'));
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(response->body_bytes, 16384u);

  options.sink = [](std::string_view) { return Error("schijf vol"); };
  auto refused = HttpsGet(Url("/precies"), {}, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "schijf vol");
}

TEST_F(HttpsGetTest, StatusHookSeesTheStatusBeforeTheBody) {
  // Without the hook a 404 whose body is over the cap reads as too large.
  auto unasked = HttpsGet(Url("/weg-groot"), {}, Options());
  ASSERT_FALSE(unasked);
  EXPECT_TRUE(unasked.error().Is(kTooLarge));

  GetOptions options = Options();
  std::vector<int> seen;
  bool body = false;
  options.sink = [&](std::string_view) {
    body = true;
    return Error();
  };
  options.on_status = [&](int status) {
    seen.push_back(status);
    return status == 200 ? Error() : Error("HTTP " + std::to_string(status));
  };
  auto refused = HttpsGet(Url("/weg-groot"), {}, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "HTTP 404");
  EXPECT_FALSE(body);
  auto ok = HttpsGet(Url("/ok"), {}, options);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(body);
  // A redirect is refused before the hook is asked.
  auto moved = HttpsGet(Url("/elders"), {}, options);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "geen doorverwijzingen");
  EXPECT_EQ(seen, (std::vector<int>{404, 200}));
}

// The hooks run on the request's I/O thread: what they throw ends the request with an
// error instead of the process.
TEST_F(HttpsGetTest, AnExceptionOnTheIoThreadIsAnError) {
  const struct {
    const char* name;
    bool in_sink;
    std::function<void()> raise;
    const char* error;
  } cases[] = {
      {"sink, out of memory", true, [] { throw std::bad_alloc(); }, "onvoldoende geheugen"},
      {"status hook, anything", false, [] { throw 7; }, "onverwachte fout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetOptions options = Options();
    if (c.in_sink) {
      options.sink = [&](std::string_view) -> Error { c.raise(); return {}; };
    } else {
      options.on_status = [&](int) -> Error { c.raise(); return {}; };
    }
    auto response = HttpsGet(Url("/ok"), {}, options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), c.error);
  }
}

TEST_F(HttpsGetTest, EndsAtItsLimitOrItsStop) {
  FakeClock clock;
  GetOptions options = Options();
  options.clock = &clock;
  options.limit = 600s;
  std::jthread advance([&] {
    clock.WaitForSleepers(1);
    clock.Advance(600s);
  });
  auto timed_out = HttpsGet(Url("/traag"), {}, options);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kTimeout));

  std::stop_source stop;
  std::jthread stopper([&] {
    clock.WaitForSleepers(1);
    stop.request_stop();
  });
  auto stopped = HttpsGet(Url("/traag"), stop.get_token(), options);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kStopped));
}

TEST_F(HttpsGetTest, RefusesUntrustedServersAndPlainHttp) {
  auto untrusted = HttpsGet(Url("/ok"), {}, GetOptions{});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Is(kCertificate));
  EXPECT_EQ(untrusted.error().text(), "certificaat van de server niet vertrouwd: onbekende uitgever");

  auto plain = HttpsGet("http://localhost:" + std::to_string(server_->port()) + "/ok", {}, Options());
  ASSERT_FALSE(plain);
  auto wss = HttpsGet("wss://localhost:" + std::to_string(server_->port()) + "/ok", {}, Options());
  ASSERT_FALSE(wss);
  EXPECT_EQ(wss.error().text(), "alleen https:// is toegestaan");
}

#ifdef __linux__
// Makes every later epoll_create of this process fail with EMFILE, as when no descriptor
// is left, and nothing else (a sanitizer needs descriptors of its own).
void RefuseEpoll() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create1, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    std::_Exit(2);
  }
}

[[noreturn]] void Report(const Error& err) {
  std::fprintf(stderr, "fout: %s\n", err.text().c_str());
  std::_Exit(err ? 0 : 1);
}

// Asio throws when it cannot set itself up: on Windows when its select reactor cannot make
// its socket pair over loopback, here when it cannot make its epoll set. The clients return
// that as an error. In a child process, since the refusal cannot be undone.
TEST(NetClients, AsioThatCannotSetUpIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RefuseEpoll();
        auto response = HttpsGet("https://127.0.0.1:1/", {}, {});
        Report(response ? Error() : response.error());
      },
      ::testing::ExitedWithCode(0), "fout: netwerkfout \\(code 24\\)");
  EXPECT_EXIT(
      {
        RefuseEpoll();
        auto ws = WebSocket::Dial("ws://127.0.0.1:1/agent", {}, 60s,
                                  {.clock = nullptr, .test = MakeTestTrust("", true), .resolve = {}, .test_on_read = {}});
        Report(ws ? Error() : ws.error());
      },
      ::testing::ExitedWithCode(0), "fout: netwerkfout \\(code 24\\)");
}
#endif

// Answers that never end, each in a way that the body's cap alone does not see. The server
// writes 16 MB of it and closes; a client that counts every byte stops long before.
TEST(HttpsGetAnswer, EveryByteReadCountsFramingIncluded) {
  if (!e2e::ServerAvailable()) GTEST_SKIP() << "no test rendezvous server (OV_E2E_SERVER)";
  const std::string chunked = "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n";
  const std::string ext(8000, 'a');
  const struct {
    const char* path;
    std::string head, fill;
    int count;
    std::string tail;
    const char* error;  // empty: the whole body is read
  } cases[] = {
      {"/chunkregel", chunked, "f", 16'000'000, "", "antwoord te groot"},
      {"/chunk-extensie", chunked + "1;", "a", 16'000'000, "", "antwoord te groot"},
      {"/trailers", chunked + "1\\r\\nx\\r\\n0\\r\\n", "X-A: b\\r\\n", 2'000'000, "", "antwoord te groot"},
      {"/kop", "HTTP/1.1 200 OK\\r\\n", "X-A: b\\r\\n", 2'000'000, "", "antwoord te groot"},
      // A byte of body per chunk, each with an extension of 8,000 bytes.
      {"/kleine-chunks", chunked, "1;" + ext + "\\r\\nx\\r\\n", 2000, "", "antwoord te groot"},
      // The cap's whole body in chunks of 128 bytes, with a trailer, is read.
      {"/gewoon", chunked, "80\\r\\n" + std::string(128, 'x') + "\\r\\n", 512, "0\\r\\nX-Eind: ja\\r\\n\\r\\n", ""},
  };
  std::string routes;
  for (const auto& c : cases) {
    if (!routes.empty()) routes += ", ";
    routes += std::string("\"") + c.path + "\": {\"stream\": {\"head\": \"" + c.head + "\", \"fill\": \"" + c.fill +
              "\", \"count\": " + std::to_string(c.count) + ", \"tail\": \"" + c.tail + "\"}}";
  }
  auto started = e2e::RendezvousServer::Start(
      {.script = "{\"serve\": \"https\", \"limit\": 120, \"linger\": 0, \"http_requests\": " + std::to_string(std::size(cases)) +
                 ", \"http\": {" + routes + "}}"});
  ASSERT_TRUE(started) << started.error().text();
  auto& server = *started;
  GetOptions options;
  options.test = MakeTestTrust(server->ca_pem());
  options.max_body = 65536;
  options.limit = std::chrono::seconds(120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = HttpsGet("https://localhost:" + std::to_string(server->port()) + c.path, {}, options);
    if (*c.error == '\0') {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->body, std::string(65536, 'x'));
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), c.error);
    EXPECT_TRUE(response.error().Is(kTooLarge));
  }
  // How much the server could write before the client went: what the client read (at most
  // 65,536 + 8,192 + 16,384 + 4,096 bytes) and what the sockets hold between them.
  std::map<std::string, const e2e::Event*> sent;
  const std::vector<e2e::Event> events = server->Finish(std::chrono::seconds(120));
  for (const e2e::Event& e : events) {
    if (e.event == "sent") sent[e.text] = &e;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(sent.contains(c.path)) << e2e::Outcome(events);
    if (*c.error == '\0') {
      EXPECT_TRUE(sent[c.path]->ok);
    } else {
      EXPECT_FALSE(sent[c.path]->ok) << sent[c.path]->size;
      EXPECT_LT(sent[c.path]->size, 4u << 20);
    }
  }
}

}  // namespace
}  // namespace orvanta::net
