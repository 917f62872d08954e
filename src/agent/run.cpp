/*
 * Runs the agent once. Run fills in defaults for unset options and makes a key when none is given,
 * then hands everything to an Agent that owns the rendezvous connection and its workers.
 * Agent::run dials, sends the hello, and starts the keep-alive, the CPU sampler, the end-request
 * watcher and, in host mode with a refresh period, the refresher. It then reads until the
 * connection fails, resuming it while a verified session holds a 32-byte token. At the end it
 * waits for the active session to clear, takes the result under mu_, cancels, aborts the
 * connection and joins the workers; cv_ wakes that wait when ClearActive drops the session.
 */
#include <bit>
#include <cstdio>
#include <ctime>

#include "agent/agent_run.h"
#include "base/text.h"

namespace orvanta::agent {

namespace {

// Output used when the options give none: every line written to it is dropped.
class Discard final : public Writer {
 public:
  void Write(std::string_view) override {}
};

// Strips the same six whitespace characters from both ends; an empty or all-whitespace text gives
// an empty view, e.g. " klaar\n" becomes "klaar".
std::string_view trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// Local wall time as HH:MM:SS; 16 bytes hold the eight characters and the terminator.
std::string localClock(WallTime now) {
  const std::tm local = LocalTime(now);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

// The text is kept or replaced whole, never cleaned character by character: a server text holding
// a tab comes out as "?".
std::string sanitize(std::string_view text, size_t max) {
  return PrintableText(text, max) ? std::string(text) : std::string("?");
}

RunOutcome Run(std::stop_token stop, Options o) {
  // Unset or non-positive options get their defaults here, so everything after this can use them
  // without null or zero checks.
  if (!o.Out) o.Out = std::make_shared<Discard>();
  if (!o.UI) o.UI = std::make_shared<NoUI>();
  if (o.ConsentTimeout <= Duration::zero()) o.ConsentTimeout = kDefaultConsentTimeout;
  if (o.MaxSession <= Duration::zero()) o.MaxSession = kDefaultMaxSession;
  if (o.RunClock == nullptr) o.RunClock = &SystemClock();
  // host_ comes from o_.DeviceKey, not from key, so a key generated below is not written back and
  // the run stays attended.
  std::shared_ptr<const crypto::Signer> key = o.DeviceKey;
  if (!key) {
    Result<crypto::Signer> made = crypto::Signer::Generate();
    // A key that cannot be made ends the run as fatal before anything is dialled.
    if (!made) return {kFatal, made.error()};
    key = std::make_shared<const crypto::Signer>(std::move(*made));
  }
  // The Agent must be owned by a shared_ptr: spawn calls shared_from_this.
  const auto agent = std::make_shared<Agent>(std::move(o), std::move(key), stop);
  return agent->run();
}

// Members are built in declaration order, so spki_ can read key_. rv_ gets ctx_'s token, so
// cancelling ctx_ bounds every dial, read and write, and the caller's stop reaches it through
// ctx_.
Agent::Agent(Options o, std::shared_ptr<const crypto::Signer> key, std::stop_token caller)
    : o_(std::move(o)),
      key_(std::move(key)),
      spki_(key_->SPKI()),
      host_(o_.DeviceKey != nullptr),
      nonces_(SystemClock()),
      ctx_(caller),
      caller_(caller),
      rv_(o_.ServerURL, o_.Dial, *o_.RunClock, ctx_.token()) {}

// Cancelling before joining lets workers that sleep on their stop tokens return, so the join can
// finish.
Agent::~Agent() {
  ctx_.Cancel();
  joinWorkers();
}

// Each worker's closure holds a shared_ptr to the Agent, which keeps the Agent alive until that
// worker ends, even after run has returned.
bool Agent::spawn(std::function<void(std::stop_token)> fn, WorkerGroup::Kind* kind) {
  return workers_.Start([self = shared_from_this(), fn = std::move(fn)](std::stop_token s) { fn(s); }, kind);
}

void Agent::joinWorkers() { workers_.JoinAll(); }

RunOutcome Agent::run() {
  // A failed dial leaves the run undecided, and the error is wrapped with the server URL.
  if (Error err = rv_.Dial()) return {kUndecided, Error::Wrap("geen verbinding met " + o_.ServerURL, err)};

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
  // No worker runs yet, so aborting the connection is all that needs undoing when the hello cannot
  // be written.
  if (Error err = send(protocol::kHello, {}, hello)) {
    rv_.Abort();
    return {kUndecided, err};
  }

  // Workers start only after the hello is written; each gets its own stop token from the worker
  // group.
  spawn([this](std::stop_token s) { rv_.KeepAlive(s); });
  spawn([this](std::stop_token s) { cpuSampler(s); });
  spawn([this](std::stop_token s) { endWatcher(s); });
  if (host_ && o_.BundleRefresh > Duration::zero()) {
    const Duration period = o_.BundleRefresh;
    spawn([this, period](std::stop_token s) { refreshLoop(s, period); });
  }

  Error err;
  while (true) {
    err = rv_.ReadLoop([this](const protocol::Envelope& env) { return handle(env); });
    // A refused message ends the read for good; only a lost connection may be resumed.
    if (err.Is(kProtocolError)) break;
    const std::shared_ptr<Session> s = active();
    // A resume needs a verified active session with a 32-byte token and a run that is not
    // cancelled; otherwise the connection is left lost.
    if (!s || !s->Verified() || s->ResumeToken().size() != 32 || ctx_.cancelled()) break;
    // Resume gives false when the run stops or the session's Ended token fires first; on true the
    // next ReadLoop reads the new connection.
    if (!rv_.Resume(s->ID(), s->ResumeToken(), s->Ended())) break;
    out("Verbinding met de server hersteld.\n");
  }

  // With the connection gone, a session that is still active keeps the run alive until it ends.
  waitForSession(active());

  RunResult result;
  std::shared_ptr<Session> left;
  {
    std::lock_guard lock(mu_);
    result = result_;
    left = std::move(active_);  // breaks the cycle with a session that never cleared itself
  }
  // Cancel first so the workers' tokens fire, abort so nothing stays blocked on the connection,
  // then join.
  ctx_.Cancel();
  rv_.Abort();
  joinWorkers();
  // Only a protocol error is reported; a lost connection gives no error, just the result.
  return {result, err.Is(kProtocolError) ? err : Error()};
}

std::shared_ptr<Session> Agent::active() {
  std::lock_guard lock(mu_);
  return active_;
}

Error Agent::SendRaw(std::string_view type, std::span<const uint8_t> sid, std::string payload) {
  return rv_.Send(type, sid, std::move(payload));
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

// Only the session that is active can clear itself, checked by pointer; the last reference is
// dropped and the waiters are notified outside mu_.
void Agent::ClearActive(const Session* s) {
  bool cleared = false;
  std::shared_ptr<Session> gone;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    if (active_ && active_.get() == s) {
      gone = std::move(active_);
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

// The CPU value is kept as the bits of a double in an atomic integer, so the sampler can store it
// while others read it without a lock.
double Agent::cpu() const { return std::bit_cast<double>(cpuBits_.load()); }

void Agent::cpuSampler(std::stop_token stop) {
  // Ticks once a second until stop; the value is stored on each tick and printed on every fifth
  // (ticks 5, 10, ...), and in host mode only while a session is active.
  for (uint64_t tick = 1; clock().SleepFor(std::chrono::seconds(1), stop); ++tick) {
    const double v = o_.Platform ? o_.Platform->CPU() : 0.0;
    cpuBits_.store(std::bit_cast<uint64_t>(v));
    if (tick % 5 != 0) continue;
    if (host_ && !active()) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, " CPU %.1f%%\n", v);
    out("[meting] " + localClock(clock().Now()) + buf);
  }
}

void Agent::endWatcher(std::stop_token stop) {
  // A UI without end requests returns null, and this worker then ends at once; Pop returns false
  // when stop fires.
  Request* requests = o_.UI->EndRequests();
  if (requests == nullptr) return;
  while (requests->Pop(stop)) {
    const std::shared_ptr<Session> s = active();
    // Only a verified session is ended on the user's request.
    if (s && s->Verified()) s->End("de klant beëindigde de sessie", true);
  }
}

void Agent::waitForSession(const std::shared_ptr<Session>& s) {
  if (!s) return;
  {
    // The wait ends when the session clears itself, when its Ended token fires, or when the caller
    // stops the run.
    AnyStop any(s->Ended(), caller_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, any.token(), [&] { return active_ != s; });
  }
  // A caller's stop ends a session that has not ended itself, with the reason "agent gestopt".
  if (caller_.stop_requested() && !s->Ended().stop_requested()) s->End("agent gestopt", false);
}

}  // namespace orvanta::agent
