#pragma once
// Runs one scenario of the test rendezvous server (rendezvous_server.py) for a test and
// collects what it reports. The test talks to the server's control listener over
// loopback TCP: OV_E2E_SERVER names its port (or OV_E2E_SERVER_FILE a file holding
// it); without either, a native test starts the server itself, once per process.
// Test code only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace orvanta::e2e {

struct ServerConfig {
  std::string script;          // the script, JSON (see rendezvous_server.py)
  std::string cert = "good";   // "good" (localhost, 127.0.0.1, ::1) or "wrong"
  bool plain = false;          // ws:// instead of wss://
};

// One line the server reported, decoded.
struct Event {
  std::string event;  // "ready", "accept", "recv", "ping", "closed", "http", "result"
  int conn = 0;
  std::string text;   // recv: the message (cut at 2000 bytes); http and accept: the path
  bool binary = false;
  size_t size = 0;
  int code = 0;       // closed: the status the client sent
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // accept and http
  std::string sni;    // accept: the server name the client asked for over TLS
  bool ok = false;    // result
  std::string why;    // result
  int port = 0;       // ready
  std::string ca;     // ready: the test CA (PEM)
};

// Without a control server within reach (a Windows test run without one), Start fails
// with this kind, so that tests can skip.
inline constexpr Sentinel kNoServer("e2e: geen testserver");

class RendezvousServer {
 public:
  static Result<std::unique_ptr<RendezvousServer>> Start(const ServerConfig& config);
  // Ends the scenario (the server closes its connections).
  ~RendezvousServer();

  uint16_t port() const { return port_; }
  // "wss://<host>:<port><path>" (ws:// for a plain server).
  std::string Url(std::string_view path = "/agent", std::string_view host = "localhost") const;
  // The test CA's certificate (PEM), to trust in the client.
  const std::string& ca_pem() const { return ca_pem_; }

  // Waits (real time, up to limit) for the script to end, then returns every event; the
  // last one is the "result" (a failed one when the script did not end in time).
  std::vector<Event> Finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The events so far.
  std::vector<Event> Events();

  struct Control;

 private:
  RendezvousServer() = default;
  void ReadLines();

  std::unique_ptr<Control> control_;
  uint16_t port_ = 0;
  bool plain_ = false;
  std::string ca_pem_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::vector<Event> events_;
};

// Whether a control server is within reach (started here when none is named).
bool ServerAvailable();

// The result event of a finished run ("no result" when there is none).
std::string Outcome(const std::vector<Event>& events);

}  // namespace orvanta::e2e
