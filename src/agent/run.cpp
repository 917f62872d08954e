#include "agent/agent_run.h"

#include <bit>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace orvanta::agent {

namespace {

constexpr Duration kDialLimit = std::chrono::seconds(20);
constexpr Duration kWriteLimit = std::chrono::seconds(10);
constexpr Duration kPingEvery = std::chrono::seconds(25);
constexpr Duration kPongLimit = std::chrono::seconds(60);
constexpr Duration kResumeLimit = std::chrono::seconds(10);
constexpr Duration kResumeFirstWait = std::chrono::milliseconds(500);
constexpr Duration kResumeLongestWait = std::chrono::seconds(8);

class Discard final : public Writer {
 public:
  void Write(std::string_view) override {}
};

std::string_view trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

std::string localClock(WallTime now) {
  const std::tm local = LocalTime(now);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

// Fires when any of the given tokens fires.
class AnyStop {
 public:
  AnyStop(std::stop_token a, std::stop_token b) : a_(a, Fire{&source_}), b_(b, Fire{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Fire {
    std::stop_source* s;
    void operator()() noexcept { s->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Fire> a_, b_;
};

}  // namespace

std::string sanitize(std::string_view text, size_t max) {
  return PrintableText(text, max) ? std::string(text) : std::string("?");
}

RunOutcome Run(std::stop_token stop, Options o) {
  if (!o.Out) o.Out = std::make_shared<Discard>();
  if (!o.UI) o.UI = std::make_shared<NoUI>();
  if (o.ConsentTimeout <= Duration::zero()) o.ConsentTimeout = kDefaultConsentTimeout;
  if (o.MaxSession <= Duration::zero()) o.MaxSession = kDefaultMaxSession;
  if (o.RunClock == nullptr) o.RunClock = &SystemClock();
  std::shared_ptr<const crypto::Signer> key = o.DeviceKey;
  if (!key) {
    Result<crypto::Signer> made = crypto::Signer::Generate();
    if (!made) return {kFatal, made.error()};
    key = std::make_shared<const crypto::Signer>(std::move(*made));
  }
  Agent agent(std::move(o), std::move(key), stop);
  return agent.run();
}

Agent::Agent(Options o, std::shared_ptr<const crypto::Signer> key, std::stop_token caller)
    : o_(std::move(o)),
      key_(std::move(key)),
      spki_(key_->SPKI()),
      host_(o_.DeviceKey != nullptr),
      nonces_(SystemClock()),
      ctx_(caller),
      caller_(caller) {}

Agent::~Agent() {
  ctx_.Cancel();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

void Agent::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(workersMu_);
  if (ctx_.cancelled()) return;
  std::stop_token stop = ctx_.token();
  workers_.emplace_back([fn = std::move(fn), stop] { fn(stop); });
}

RunOutcome Agent::run() {
  net::DialOptions dial = o_.Dial;
  dial.clock = o_.RunClock;
  Result<std::unique_ptr<net::WebSocket>> dialled = net::WebSocket::Dial(o_.ServerURL, ctx_.token(), kDialLimit, dial);
  if (!dialled) return {kUndecided, Error::Wrap("geen verbinding met " + o_.ServerURL, dialled.error())};
  (*dialled)->SetReadLimit(protocol::kMaxMessage);
  {
    std::lock_guard lock(sendMu_);
    ws_ = std::shared_ptr<net::WebSocket>(std::move(*dialled));
  }

  protocol::Hello hello;
  hello.Kind = host_ ? "host" : "attended";
  hello.AgentKey = spki_;
  hello.Build = o_.Build;
  hello.OS = o_.OS;
  hello.Host = o_.Host;
  hello.User = o_.User;
  if (!host_) hello.Link = o_.Link;
  hello.BundleSerial = 0;
  hello.Roots = trust::BuiltinRootIDs();
  if (Error err = send(protocol::kHello, {}, hello)) {
    conn()->Abort();
    return {kUndecided, err};
  }

  spawn([this](std::stop_token s) { keepAlive(s); });
  spawn([this](std::stop_token s) { cpuSampler(s); });
  spawn([this](std::stop_token s) { endWatcher(s); });
  if (host_ && o_.BundleRefresh > Duration::zero()) {
    const Duration period = o_.BundleRefresh;
    spawn([this, period](std::stop_token s) { refreshLoop(s, period); });
  }

  Error err;
  while (true) {
    err = readLoop();
    if (err.Is(kProtocolError)) break;
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      s = active_;
    }
    if (!s || !s->Verified() || s->ResumeToken().size() != 32 || ctx_.cancelled()) break;
    if (!reconnect(s)) break;
  }

  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = active_;
  }
  waitForSession(s);

  RunResult result;
  {
    std::lock_guard lock(mu_);
    result = result_;
  }
  ctx_.Cancel();
  if (auto ws = conn()) ws->Abort();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
  }
  workers.clear();
  return {result, err.Is(kProtocolError) ? err : Error()};
}

Error Agent::readLoop() {
  const std::shared_ptr<net::WebSocket> ws = conn();
  while (true) {
    Result<net::Message> msg = ws->Read(ctx_.token());
    if (!msg) return msg.error();
    Result<protocol::Envelope> env = protocol::ParseEnvelope(msg->data);
    if (!env) {
      (void)ws->Close(1008, "ongeldig bericht");
      return Error::Wrap(kProtocolError.name(), env.error(), kProtocolError);
    }
    if (Error err = handle(*env)) {
      (void)ws->Close(1008, "protocolfout");
      return Error::Wrap(std::string(kProtocolError.name()) + ": " + env->T, err, kProtocolError);
    }
  }
}

std::shared_ptr<net::WebSocket> Agent::conn() {
  std::lock_guard lock(sendMu_);
  return ws_;
}

Error Agent::SendRaw(std::string_view type, std::span<const uint8_t> sid, std::string payload) {
  Result<std::string> text = protocol::MarshalRaw(type, sid, std::move(payload));
  if (!text) return text.error();
  std::lock_guard lock(sendMu_);
  if (!ws_) return Error("geen verbinding");
  return ws_->WriteText(*text, ctx_.token(), kWriteLimit);
}

void Agent::Say(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  o_.Out->Write(line);
  o_.UI->Status(trim(text));
}

void Agent::finish(RunResult r) {
  std::lock_guard lock(mu_);
  result_ = r;
}

void Agent::ClearActive(const Session* s) {
  bool cleared = false;
  {
    std::lock_guard lock(mu_);
    if (active_ && active_.get() == s) {
      active_.reset();
      cleared = true;
    }
  }
  if (cleared) {
    cv_.notify_all();
    if (o_.OnActive) o_.OnActive(false);
  }
}

void Agent::notifyActive(bool on) {
  if (o_.OnActive) o_.OnActive(on);
}

double Agent::cpu() const { return std::bit_cast<double>(cpuBits_.load()); }

void Agent::keepAlive(std::stop_token stop) {
  while (clock().SleepFor(kPingEvery, stop)) {
    const std::shared_ptr<net::WebSocket> ws = conn();
    if (!ws) continue;
    if (ws->Ping(stop, kPongLimit) && !stop.stop_requested()) ws->Abort();
  }
}

void Agent::cpuSampler(std::stop_token stop) {
  for (uint64_t tick = 1; clock().SleepFor(std::chrono::seconds(1), stop); ++tick) {
    const double v = o_.Platform ? o_.Platform->CPU() : 0.0;
    cpuBits_.store(std::bit_cast<uint64_t>(v));
    if (tick % 5 != 0) continue;
    if (host_) {
      std::lock_guard lock(mu_);
      if (!active_) continue;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " CPU %.1f%%\n", v);
    out("[meting] " + localClock(clock().Now()) + buf);
  }
}

void Agent::endWatcher(std::stop_token stop) {
  Request* requests = o_.UI->EndRequests();
  if (requests == nullptr) return;
  while (requests->Pop(stop)) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      s = active_;
    }
    if (s && s->Verified()) s->End("de klant beëindigde de sessie", true);
  }
}

void Agent::waitForSession(const std::shared_ptr<Session>& s) {
  if (!s) return;
  {
    AnyStop any(s->Ended(), caller_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, any.token(), [&] { return active_ != s; });
  }
  if (caller_.stop_requested() && !s->Ended().stop_requested()) s->End("agent gestopt", false);
}

bool Agent::reconnect(const std::shared_ptr<Session>& s) {
  Duration delay = kResumeFirstWait;
  AnyStop any(ctx_.token(), s->Ended());
  net::DialOptions dial = o_.Dial;
  dial.clock = o_.RunClock;
  while (true) {
    if (!clock().SleepFor(delay, any.token())) return false;
    Result<std::unique_ptr<net::WebSocket>> dialled =
        net::WebSocket::Dial(o_.ServerURL, ctx_.token(), kResumeLimit, dial);
    if (delay < kResumeLongestWait) delay *= 2;
    if (!dialled) continue;
    std::shared_ptr<net::WebSocket> ws(std::move(*dialled));
    ws->SetReadLimit(protocol::kMaxMessage);
    const MonoTime deadline = clock().Monotonic() + kResumeLimit;
    Result<std::string> text = protocol::Marshal(protocol::kResume, {}, protocol::Resume{s->ID(), s->ResumeToken()});
    bool ok = text && !ws->WriteText(*text, ctx_.token(), kResumeLimit);
    if (ok) {
      Result<net::Message> reply = ws->Read(ctx_.token(), deadline - clock().Monotonic());
      Result<protocol::Envelope> env = reply ? protocol::ParseEnvelope(reply->data) : Result<protocol::Envelope>();
      ok = reply && env && env->T == protocol::kResumed && env->Sid == s->ID();
    }
    if (!ok) {
      ws->Abort();
      continue;
    }
    std::shared_ptr<net::WebSocket> old;
    {
      std::lock_guard lock(sendMu_);
      old = std::exchange(ws_, ws);
    }
    if (old) old->Abort();
    out("Verbinding met de server hersteld.\n");
    return true;
  }
}

}  // namespace orvanta::agent
