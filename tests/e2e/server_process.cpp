/*
 * Drives a Python rendezvous test server through a loopback control connection. Start finds the
 * control port (from an environment variable, from a file, or, off Windows, from a Python process
 * spawned once per test process). It sends one JSON line with the script, certificate and plain
 * flag, then waits for a "ready" line carrying the served port and CA. A reader thread turns every
 * later line into an Event, queued under mu_ and announced on cv_. Events takes snapshots of that
 * queue, Finish waits for the closing "result", and the destructor stops the reader by shutting
 * the socket down.
 */
#include "tests/e2e/server_process.h"

#include <cstdlib>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <rapidjson/document.h>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;
#endif

namespace orvanta::e2e {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// io is never run; the socket is used only with blocking calls, first by Start and then by the
// reader thread alone.
struct RendezvousServer::Control {
  asio::io_context io;
  tcp::socket socket{io};
  asio::streambuf in;
};

namespace {

std::string Str(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  return it != obj.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                       : std::string();
}

int Int(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  return it != obj.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

bool Bool(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  return it != obj.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

// A line that is not a JSON object is kept as event "unparsed" with its raw text, so it still
// shows up in Events.
Event Parse(const std::string& line) {
  Event ev;
  rapidjson::Document doc;
  doc.Parse(line.c_str(), line.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    ev.event = "unparsed";
    ev.text = line;
    return ev;
  }
  ev.event = Str(doc, "event");
  ev.conn = Int(doc, "conn");
  // For "http" and "accept" events, text holds the "path" member instead of "text".
  ev.text = Str(doc, ev.event == "http" || ev.event == "accept" ? "path" : "text");
  ev.binary = Bool(doc, "binary");
  ev.size = static_cast<size_t>(Int(doc, "size"));
  ev.code = Int(doc, "code");
  ev.reason = Str(doc, "reason");
  ev.ok = Bool(doc, "ok");
  ev.why = Str(doc, "why");
  ev.port = Int(doc, "port");
  ev.ca = Str(doc, "ca");
  ev.sni = Str(doc, "sni");
  // Header members with non-string values are skipped; the others keep the order in which they
  // appear.
  if (doc.HasMember("headers") && doc["headers"].IsObject()) {
    for (const auto& m : doc["headers"].GetObject()) {
      if (m.value.IsString()) ev.headers.emplace_back(m.name.GetString(), m.value.GetString());
    }
  }
  return ev;
}

#ifndef _WIN32
// Debian's interpreter, whose python3-websockets and python3-cryptography the server
// uses; not whichever python3 comes first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

// The control server this process started, ended with the process.
struct OwnServer {
  // -1 means nothing has been spawned, so the destructor leaves things alone.
  pid_t pid = -1;
  uint16_t port = 0;
  // Runs at static destruction when the test process exits; it kills and reaps the child so that
  // no server outlives the tests.
  ~OwnServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The static server and mutex make this a once-per-process step: once a port is known, later
// callers get the same port without spawning anything.
Result<uint16_t> SpawnControlServer() {
  static std::mutex mu;
  static OwnServer server;
  std::lock_guard lock(mu);
  if (server.port != 0) return server.port;
  int fds[2];
  if (pipe(fds) != 0) return Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end and both original ends are closed; the
  // parent closes its write end, so a child that exits early causes an end of file.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string program = std::string(OV_E2E_DIR) + "/rendezvous_server.py";
  // -B keeps Python from writing bytecode files; --parent passes this process's id to the script.
  std::string b = "-B", control = "--control", parent = "--parent", pid_text = std::to_string(getpid());
  char* argv[] = {const_cast<char*>(kPython), b.data(), program.data(), control.data(), parent.data(),
                  pid_text.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail("python niet gestart");
  }
  server.pid = pid;
  std::string line;
  // Reads one byte at a time up to the first newline, waiting up to 15 s for each byte; a timeout,
  // end of file or read error stops the loop with whatever was read.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    char c;
    if (poll(&p, 1, 15000) <= 0 || read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  close(fds[0]);
  if (line.rfind("control ", 0) != 0) return Fail("testserver niet gereed: " + line);
  // "control 41234" gives port 41234.
  server.port = static_cast<uint16_t>(std::stoi(line.substr(8)));
  return server.port;
}
#endif

// OV_E2E_SERVER takes precedence, read with atoi, so a non-numeric value gives port 0.
// OV_E2E_SERVER_FILE must start with a positive integer. Without either, Windows fails with
// kNoServer and other systems spawn the server.
Result<uint16_t> ControlPort() {
  if (const char* port = std::getenv("OV_E2E_SERVER"); port != nullptr && *port != '\0') {
    return static_cast<uint16_t>(std::atoi(port));
  }
  if (const char* file = std::getenv("OV_E2E_SERVER_FILE"); file != nullptr && *file != '\0') {
    std::ifstream in(file);
    int port = 0;
    if (in >> port && port > 0) return static_cast<uint16_t>(port);
    return Fail(Error(std::string("geen poort in ") + file, kNoServer));
  }
#ifdef _WIN32
  return Fail(Error("OV_E2E_SERVER niet gezet", kNoServer));
#else
  return SpawnControlServer();
#endif
}

// A JSON string literal of text.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// config.script is inserted as raw JSON, so it must already be a JSON value; cert is escaped as a
// string.
Result<std::unique_ptr<RendezvousServer>> RendezvousServer::Start(const ServerConfig& config) {
  auto port = ControlPort();
  if (!port) return Fail(port.error());
  std::unique_ptr<RendezvousServer> server(new RendezvousServer());
  server->plain_ = config.plain;
  server->control_ = std::make_unique<Control>();
  boost::system::error_code ec;
  server->control_->socket.connect({asio::ip::make_address("127.0.0.1"), *port}, ec);
  if (ec) return Fail(Error("testserver onbereikbaar", kNoServer));
  // One line: line breaks in the script are JSON white space (none may stand in a string).
  std::string script = config.script;
  for (char& c : script) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string request = "{\"script\": " + script + ", \"cert\": " + JsonString(config.cert) +
                              ", \"plain\": " + (config.plain ? "true" : "false") + "}\n";
  asio::write(server->control_->socket, asio::buffer(request), ec);
  if (ec) return Fail("testserver: schrijven mislukt");
  // The raw pointer stays valid because the destructor joins this thread before the object goes
  // away.
  server->reader_ = std::thread([s = server.get()] { s->ReadLines(); });

  std::unique_lock lock(server->mu_);
  // Wakes on the first event, or early if the control connection ends without one; after 15 s with
  // neither, the queue is still empty.
  server->cv_.wait_for(lock, std::chrono::seconds(15), [&] { return !server->events_.empty() || server->ended_; });
  if (server->events_.empty() || server->events_[0].event != "ready") {
    const std::string why = server->events_.empty() ? "geen antwoord" : server->events_[0].why;
    // Releases mu_ before the server is destroyed, because the destructor joins the reader, which
    // needs mu_ to record its end.
    lock.unlock();
    return Fail("testserver niet gereed: " + why);
  }
  server->port_ = static_cast<uint16_t>(server->events_[0].port);
  server->ca_pem_ = server->events_[0].ca;
  return server;
}

// read_until may buffer past the newline; getline takes one line, and the rest stays in the
// streambuf, where the next read_until finds it at once.
void RendezvousServer::ReadLines() {
  for (;;) {
    boost::system::error_code ec;
    asio::read_until(control_->socket, control_->in, '\n', ec);
    if (ec) break;
    std::istream stream(&control_->in);
    std::string line;
    std::getline(stream, line);
    {
      std::lock_guard lock(mu_);
      events_.push_back(Parse(line));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::string RendezvousServer::Url(std::string_view path, std::string_view host) const {
  return std::string(plain_ ? "ws://" : "wss://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

// Returns a copy taken under the lock, so the caller can read it while the reader keeps appending.
std::vector<Event> RendezvousServer::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

// Succeeds only when the last event is "result". Otherwise a "result" event with why set is
// appended to events_ and stays there for later calls.
std::vector<Event> RendezvousServer::Finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const bool done = cv_.wait_for(lock, limit, [&] { return ended_ || (!events_.empty() && events_.back().event == "result"); });
  if (!done || events_.empty() || events_.back().event != "result") {
    Event stopped;
    stopped.event = "result";
    stopped.why = "testserver: script niet klaar";
    events_.push_back(stopped);
  }
  return events_;
}

// Shutting down makes the reader's blocking read fail, so join returns; the socket itself closes
// when control_ is destroyed after the body.
RendezvousServer::~RendezvousServer() {
  if (control_) {
    // Ends the reader's read as well; the socket closes after it.
    boost::system::error_code ignored;
    control_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  if (reader_.joinable()) reader_.join();
}

// Off Windows, with neither variable set, this can spawn the shared server as a side effect.
bool ServerAvailable() { return ControlPort().has_value(); }

// The last "result" counts, found by searching from the end; Finish's own result gives "fail:
// testserver: script niet klaar".
std::string Outcome(const std::vector<Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->event == "result") return it->ok ? "ok" : "fail: " + it->why;
  }
  return "no result";
}

}  // namespace orvanta::e2e
