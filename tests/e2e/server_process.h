#pragma once
// Starts the test rendezvous server (rendezvous_server.py) for one test and collects
// what it reports. Test code only.

#include <chrono>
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
  std::string event;  // "accept", "recv", "ping", "closed", "http", "result"
  int conn = 0;
  std::string text;   // recv: the message (cut at 2000 bytes); http and accept: the path
  bool binary = false;
  size_t size = 0;
  int code = 0;       // closed: the status the client sent
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // accept and http
  bool ok = false;    // result
  std::string why;    // result
};

class RendezvousServer {
 public:
  static Result<std::unique_ptr<RendezvousServer>> Start(const ServerConfig& config);
  ~RendezvousServer();

  uint16_t port() const { return port_; }
  // "wss://<host>:<port><path>" (ws:// for a plain server).
  std::string Url(std::string_view path = "/agent", std::string_view host = "localhost") const;
  // The test CA's certificate (PEM), to trust in the client.
  const std::string& ca_pem() const { return ca_pem_; }

  // Waits (real time, up to limit) for the script to end, then returns every event; the
  // last one is the "result" (a failed one when the server had to be stopped).
  std::vector<Event> Finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The events so far.
  std::vector<Event> Events();

 private:
  RendezvousServer() = default;
  void ReadLines();

  int pid_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  bool plain_ = false;
  std::string dir_;
  std::string ca_pem_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::string partial_;
};

// The result event of a finished run ("no result" when there is none).
std::string Outcome(const std::vector<Event>& events);

}  // namespace orvanta::e2e
