#include "tests/e2e/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>

extern char** environ;

namespace orvanta::e2e {

namespace {

// Debian's interpreter, whose python3-websockets and python3-cryptography the server
// uses; not whichever python3 comes first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

std::string Str(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  return it != obj.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                       : std::string();
}

int Int(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  return it != obj.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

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
  ev.text = Str(doc, "text");
  if (ev.event == "http" || ev.event == "accept") ev.text = Str(doc, "path");
  ev.binary = doc.HasMember("binary") && doc["binary"].IsBool() && doc["binary"].GetBool();
  ev.size = static_cast<size_t>(Int(doc, "size"));
  ev.code = Int(doc, "code");
  ev.reason = Str(doc, "reason");
  ev.ok = doc.HasMember("ok") && doc["ok"].IsBool() && doc["ok"].GetBool();
  ev.why = Str(doc, "why");
  if (doc.HasMember("headers") && doc["headers"].IsObject()) {
    for (const auto& m : doc["headers"].GetObject()) {
      if (m.value.IsString()) ev.headers.emplace_back(m.name.GetString(), m.value.GetString());
    }
  }
  return ev;
}

}  // namespace

Result<std::unique_ptr<RendezvousServer>> RendezvousServer::Start(const ServerConfig& config) {
  std::unique_ptr<RendezvousServer> server(new RendezvousServer());
  char tmpl[] = "/tmp/ov-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp");
  server->dir_ = tmpl;
  server->plain_ = config.plain;
  const std::string script_path = server->dir_ + "/script.json";
  std::ofstream(script_path) << config.script;

  int fds[2];
  if (pipe(fds) != 0) return Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const std::string program = std::string(OV_E2E_DIR) + "/rendezvous_server.py";
  std::vector<std::string> args = {kPython, "-B", program, "--dir", server->dir_, "--script", script_path,
                                   "--cert", config.cert};
  if (config.plain) args.push_back("--plain");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail("python niet gestart");
  }
  server->pid_ = pid;
  server->out_fd_ = fds[0];

  // The first line is "ready <port>"; CA and keys exist by then.
  std::string line;
  for (;;) {
    pollfd p{server->out_fd_, POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) return Fail("testserver niet gereed");
    char c;
    if (read(server->out_fd_, &c, 1) != 1) return Fail("testserver beëindigd voor hij gereed was");
    if (c == '\n') break;
    line += c;
  }
  if (line.rfind("ready ", 0) != 0) return Fail("testserver: " + line);
  server->port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
  if (!config.plain) {
    std::ifstream ca(server->dir_ + "/ca.pem");
    std::stringstream ss;
    ss << ca.rdbuf();
    server->ca_pem_ = ss.str();
  }
  server->reader_ = std::thread([s = server.get()] { s->ReadLines(); });
  return server;
}

void RendezvousServer::ReadLines() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      events_.push_back(Parse(partial_.substr(0, nl)));
      partial_.erase(0, nl + 1);
    }
  }
}

std::string RendezvousServer::Url(std::string_view path, std::string_view host) const {
  return std::string(plain_ ? "ws://" : "wss://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

std::vector<Event> RendezvousServer::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> RendezvousServer::Finish(std::chrono::milliseconds limit) {
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        std::lock_guard lock(mu_);
        Event stopped;
        stopped.event = "result";
        stopped.why = "testserver gestopt: script niet klaar";
        events_.push_back(stopped);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return Events();
}

RendezvousServer::~RendezvousServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string Outcome(const std::vector<Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->event == "result") return it->ok ? "ok" : "fail: " + it->why;
  }
  return "no result";
}

}  // namespace orvanta::e2e
