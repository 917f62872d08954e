#include "agent/session/rtc_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/channels/inventory.h"
#include "agent/session/answer.h"
#include "base/base64url.h"
#include "json/json.h"
#include "trust/sdp.h"

namespace orvanta::agent {
namespace {

constexpr std::string_view kByeReason = protocol::kSessionEnded;

}  // namespace

// ---- Set-up ------------------------------------------------------------------------------

SessionFactory RTCSessionFactory(SessionDeps deps) {
  return [deps](SessionInit init) -> std::shared_ptr<Session> { return std::make_shared<RTCSession>(std::move(init), deps); };
}

RTCSession::RTCSession(SessionInit init, SessionDeps deps) : init_(std::move(init)), deps_(std::move(deps)) {
  on_done_.emplace(done_.get_token(), std::function<void()>([this] { workers_stop_.request_stop(); }));
  if (auto* screen = CapabilityOf<ScreenPlatform>(options().Platform.get()))
    input_ = std::make_unique<InputHandler>(screen->GetInjector(), clock());
}

namespace {

// The program's media loop: capture and encoding by the platform.
class LoopMedia final : public SessionMedia {
 public:
  LoopMedia(ScreenPlatform& p, std::shared_ptr<PacedTrack> t, std::shared_ptr<Writer> out, Clock& clock,
            MonoTime connected)
      : loop_(p, std::move(t), std::move(out), clock) {
    loop_.TimeFrom(connected);
  }
  void Start() override { loop_.Start(); }
  void Stop() override { loop_.Stop(); }
  void RequestKeyframe() override { loop_.RequestKeyframe(); }
  void SetRate(int fps, int kbps) override { loop_.SetRate(fps, kbps); }
  void SetMonitor(int64_t i) override { loop_.SetMonitor(i); }
  MediaStats Stats() override { return loop_.Stats(); }
  void AwaitFirstFrame(Duration limit, std::stop_token stop) override { loop_.AwaitFirstFrame(limit, stop); }

 private:
  MediaLoop loop_;
};

std::vector<StatsEntry> Entries(const PathStats& s) {
  std::vector<StatsEntry> out;
  for (const PathStats::CandidatePair& p : s.pairs) {
    StatsEntry e;
    e.type = StatsEntry::Type::kCandidatePair;
    e.id = p.id;
    e.state = p.state;
    e.nominated = p.nominated;
    e.local_candidate_id = p.local_candidate_id;
    e.remote_candidate_id = p.remote_candidate_id;
    out.push_back(std::move(e));
  }
  for (auto [list, type] : {std::pair{&s.local_candidates, StatsEntry::Type::kLocalCandidate},
                            std::pair{&s.remote_candidates, StatsEntry::Type::kRemoteCandidate}}) {
    for (const PathStats::Candidate& c : *list) {
      StatsEntry e;
      e.type = type;
      e.id = c.id;
      e.candidate_type = c.type;
      e.relay_protocol = c.relay_protocol;
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<SessionMedia> RTCSession::NewMedia(std::shared_ptr<PacedTrack> track, MonoTime connected) {
  if (deps_.media) return deps_.media(std::move(track));
  auto* screen = CapabilityOf<ScreenPlatform>(options().Platform.get());
  if (screen == nullptr) return nullptr;
  return std::make_shared<LoopMedia>(*screen, std::move(track), options().Out, clock(), connected);
}

RTCSession::~RTCSession() {
  on_done_.reset();
  workers_stop_.request_stop();
  workers_.JoinAll();  // a worker that dropped the last reference ends by itself
}

size_t RTCSession::WorkerCount() { return workers_.Size(); }

Clock& RTCSession::clock() const {
  Clock* c = options().RunClock;
  return c != nullptr ? *c : SystemClock();
}

void RTCSession::Out(std::string_view text) {
  if (options().Out) options().Out->Write(text);
}

void RTCSession::Note(std::string_view text) {
  if (auto* n = dynamic_cast<FileNotifier*>(options().UI.get())) n->FileNote(text);
}

LogEntry RTCSession::BaseEntry() const {
  const trust::Verified& v = init_.verified;
  LogEntry e;
  if (v.Operator) e.Operator = v.Operator->ID;
  if (v.Credential) e.Credential = v.Credential->Label;
  if (v.Descriptor) {
    e.Mode = v.Descriptor->Mode;
    e.SessionID = EncodeB64(v.Descriptor->SessionID);
  }
  return e;
}

// Starts fn on a worker that stops with the session; finished workers are joined as new
// ones start. False when it was not started (the session ended, kind is at its bound,
// or no thread could be made).
bool RTCSession::Spawn(std::function<void(std::stop_token)> fn, WorkerGroup::Kind* kind) {
  return workers_.Start(std::move(fn), kind);
}

// Arms a one-shot timer (under mu_) that ends the session with reason when it fires.
void RTCSession::StartTimer(Duration d, std::stop_source& timer, std::string reason) {
  Spawn([this, d, timer, reason = std::move(reason)](std::stop_token stop) mutable {
    std::stop_callback cb(stop, [&] { timer.request_stop(); });
    // A timer stopped just as its time came does not fire.
    if (clock().SleepFor(d, timer.get_token()) && !timer.stop_requested()) End(reason, true);
  });
}

Error RTCSession::Start() {
  const Options& o = options();
  if (!deps_.rtc) return Error("er is geen WebRTC beschikbaar in deze uitvoering");
  Result<std::shared_ptr<PeerConnection>> made = deps_.rtc->NewPeerConnection(IceServers(init_.offer.TURN, o.TURNHosts));
  if (!made) return made.error();
  std::shared_ptr<PeerConnection> pc = *made;
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    if (!ended_) pc_ = pc;
    stored = !ended_;
  }
  if (!stored) {
    pc->Close();
    return Error("de sessie is al beëindigd");
  }
  std::weak_ptr<RTCSession> weak = weak_from_this();
  pc->OnLocalCandidate([weak](std::optional<protocol::ICECandidate> c) {
    if (auto self = weak.lock()) self->LocalCandidate(std::move(c));
  });
  pc->OnState([weak](ConnectionState s) {
    if (auto self = weak.lock()) self->StateChanged(s);
  });
  pc->OnDataChannel([weak](std::shared_ptr<DataChannel> dc) {
    if (auto self = weak.lock()) self->DataChannelOpened(std::move(dc));
  });
  if (Error err = pc->SetRemoteDescription(init_.offer.SDP)) return Error::Wrap("offer niet te verwerken", err);
  Result<std::shared_ptr<VideoTrack>> track = pc->AddVideoTrack("screen", "orvanta");
  if (!track) return track.error();
  auto paced = std::make_shared<PacedTrack>(*track, clock());
  {
    std::lock_guard lock(mu_);
    track_ = *track;
    paced_ = paced;
  }
  Spawn([this, t = *track](std::stop_token stop) { ReadRTCP(t, stop); });
  Result<std::string> answer = pc->CreateAnswer();
  if (!answer) return answer.error();
  if (Error err = pc->SetLocalDescription(*answer)) return err;
  Result<Bytes> fp = OwnFingerprint(*answer);
  if (!fp) return fp.error();

  AnswerDocument doc;
  if (init_.verified.Descriptor) doc.SessionID = init_.verified.Descriptor->SessionID;
  doc.DescriptorHash = init_.verified.DescriptorHash;
  doc.AgentFP = {"sha-256", *fp};
  Result<std::string> doc_bytes = json::Encode(doc);
  if (!doc_bytes) return doc_bytes.error();
  const crypto::Signer& key = o.DeviceKey ? *o.DeviceKey : init_.run->key();
  auto sig = key.Sign(kAnswerContext, crypto::AsBytes(*doc_bytes));
  if (!sig) return sig.error();
  protocol::AnswerMsg msg{*answer, Bytes(doc_bytes->begin(), doc_bytes->end()), Bytes(sig->begin(), sig->end())};
  Result<std::string> payload = json::Encode(msg);
  if (!payload) return payload.error();

  std::vector<protocol::ICECandidate> out, pending;
  {
    // The answer goes out in the same critical section that switches candidates from
    // held to sent and marks the session answered, so no candidate precedes it and an
    // end right after it counts the session as answered.
    std::lock_guard lock(mu_);
    if (ended_) return Error("de sessie is al beëindigd");
    if (Error err = init_.run->SendRaw(protocol::kAnswer, init_.sid, std::move(*payload))) return err;
    out.swap(out_ice_);
    pending.swap(pending_ice_);
    applying_held_ = true;
    answer_sent_ = true;
    first_answer_ = true;
    started_ = clock().Monotonic();
    max_timer_.emplace();
    StartTimer(o.MaxSession > Duration::zero() ? o.MaxSession : kDefaultMaxSession, *max_timer_,
               "maximale sessieduur bereikt");
    // A connection that never comes up (the console sends no candidate, say) is a lost
    // one: "connected" stops this timer as it stops the one of a later loss.
    if (!disc_timer_) {
      disc_timer_.emplace();
      StartTimer(kDisconnectLimit, *disc_timer_, "verbinding weggevallen");
    }
  }
  for (protocol::ICECandidate& c : out) {
    if (Result<std::string> p = json::Encode(protocol::ICE{std::move(c)}))
      (void)init_.run->SendRaw(protocol::kICE, init_.sid, std::move(*p));
  }
  // Candidates that arrive meanwhile are held behind these, so the connection gets all
  // of them in arrival order.
  while (true) {
    for (const protocol::ICECandidate& c : pending) (void)pc->AddIceCandidate(c);
    pending.clear();
    std::lock_guard lock(mu_);
    if (pending_ice_.empty()) {
      applying_held_ = false;
      break;
    }
    pending.swap(pending_ice_);
  }
  init_.run->Say("Verbinding wordt opgezet...");
  return {};
}

void RTCSession::LocalCandidate(std::optional<protocol::ICECandidate> c) {
  if (!c) return;
  {
    std::lock_guard lock(mu_);
    if (!answer_sent_) {
      if (out_ice_.size() < kMaxHeldCandidates) out_ice_.push_back(std::move(*c));
      return;
    }
  }
  if (Result<std::string> p = json::Encode(protocol::ICE{std::move(*c)}))
    (void)init_.run->SendRaw(protocol::kICE, init_.sid, std::move(*p));
}

// ---- Connection state and the DTLS check --------------------------------------------------

void RTCSession::StateChanged(ConnectionState state) {
  Out(std::string("[verbinding] ") + StateName(state) + "\n");
  switch (state) {
    case ConnectionState::Connected: {
      bool verify = false;
      {
        std::lock_guard lock(mu_);
        if (disc_timer_) {
          disc_timer_->request_stop();
          disc_timer_.reset();
        }
        // One verification per session; the end waits for one that runs.
        verify = !ended_ && !verified_.load() && !verify_started_;
        if (verify) {
          verify_started_ = verifying_ = true;
          verify_thread_ = std::this_thread::get_id();
        }
      }
      if (verify) VerifyDTLS(clock().Monotonic());
      break;
    }
    case ConnectionState::Disconnected:
    case ConnectionState::Failed: {
      // The handshake refused a console that shows another certificate than its offer,
      // and so the signed descriptor, names: refused as the check would refuse it, at
      // once, rather than as a connection lost for 45 s.
      std::shared_ptr<PeerConnection> pc;
      if (state == ConnectionState::Failed) {
        std::lock_guard lock(mu_);
        if (!ended_ && !verify_started_) pc = pc_;
      }
      if (pc && pc->CertificateRefused()) {
        bool refuse = false;
        {
          std::lock_guard lock(mu_);
          refuse = !ended_ && !verify_started_;
          verify_started_ = true;  // nothing verifies this connection any more
        }
        if (refuse) Refuse(ConsoleCertMismatch());
        break;
      }
      std::lock_guard lock(mu_);
      if (!disc_timer_ && !ended_) {
        disc_timer_.emplace();
        StartTimer(kDisconnectLimit, *disc_timer_, "verbinding weggevallen");
      }
      break;
    }
    case ConnectionState::Closed:
      End("verbinding verbroken", true);
      break;
    default:
      break;
  }
}

void RTCSession::Refuse(const trust::Reject& refused) {
  if (options().Log) {
    LogEntry e = BaseEntry();
    e.Outcome = std::string(kOutcomeRefused);
    e.Reason = refused.Reason;
    e.Check = refused.Check;
    e.Detail = refused.Detail;
    options().Log->Add(std::move(e));
  }
  init_.run->Say("De verbinding is verbroken: de console is niet degene die de operator heeft ondertekend.");
  End("fingerprint_mismatch", true);
}

void RTCSession::VerifyDTLS(MonoTime connected) {
  // However this returns, the end no longer waits for it.
  const auto finished = [this] {
    std::lock_guard lock(mu_);
    verifying_ = false;
    verify_cv_.notify_all();
  };
  struct Finish {
    const decltype(finished)& fn;
    ~Finish() { fn(); }
  } finish{finished};
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<PacedTrack> track;
  {
    std::lock_guard lock(mu_);
    pc = pc_;
    track = paced_;
  }
  if (!pc) return;
  const Bytes cert = pc->RemoteCertificate();
  const trust::Verified& v = init_.verified;
  const Bytes expected = v.Descriptor ? v.Descriptor->ConsoleFP.Value : Bytes{};
  if (std::optional<trust::Reject> refused = CheckConsoleCert(cert, expected)) {
    finished();  // the end this makes must not wait for it
    Refuse(*refused);
    return;
  }
  const std::string name = v.Operator ? v.Operator->Name : "";
  const std::string org = v.Operator ? v.Operator->Org : "";
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    verified_.store(true);
  }
  // An end that comes from here on waits for this verification before it takes what it
  // stops and before it tells the window; what is published after it began is not made.
  Out("Verbonden met " + name +
      ". U kunt de sessie beëindigen met de knop Beëindigen of door dit venster te sluiten.\n");
  if (options().UI) options().UI->SessionStarted(name, org);
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  std::shared_ptr<SessionMedia> media = track ? NewMedia(track, connected) : nullptr;
  std::shared_ptr<DataChannel> control, clip_dc, files_dc, chat_dc;
  std::shared_ptr<ClipSession> clip;
  std::shared_ptr<FileSession> files;
  std::shared_ptr<ChatSession> chat;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;  // the end began meanwhile: start nothing
    media_ = media;
    control = control_;
    clip = clip_;
    clip_dc = clip_dc_;
    files = files_;
    files_dc = files_dc_;
    chat = chat_;
    chat_dc = chat_dc_;
  }
  // Channels that opened before verification are started here (their open events were
  // dropped); the start operations run once.
  if (chat && chat_dc->IsOpen()) chat->Start();
  if (media) media->Start();
  // The path's statistics ask the connection's thread (tens of milliseconds under load):
  // after the media loop has started, so that the first frame does not wait for them.
  if (Result<PathStats> stats = pc->Stats()) {
    const std::vector<StatsEntry> report = Entries(*stats);
    Out(PathLine(DescribePath(report)));
  }
  if (control && control->IsOpen()) SendMonitors();
  if (clip && clip_dc->IsOpen()) clip->Start();
  if (files && files_dc->IsOpen()) files->Start();
  Spawn([this](std::stop_token stop) { StatsLoop(stop); });
  // The inventory's collection is heavy (under Wine its WMI queries load a software
  // renderer, a second of processor time and a loader lock that the capture and the
  // encoder's threads wait for): it begins once the first frame is out.
  Spawn([this, media](std::stop_token stop) {
    if (media) media->AwaitFirstFrame(kInventoryAfterFrame, stop);
    if (!stop.stop_requested()) SendInventory(*init_.run, init_.sid, stop);
  });
}

void RTCSession::ReadRTCP(std::shared_ptr<VideoTrack> track, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (track->WaitKeyFrameRequest()) return;
    std::shared_ptr<SessionMedia> media;
    {
      std::lock_guard lock(mu_);
      media = media_;
    }
    if (media) media->RequestKeyframe();
  }
}

// ---- Remote candidates and renegotiation ---------------------------------------------------

void RTCSession::AddCandidate(const protocol::ICECandidate& candidate) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    if (remote_ice_ >= kMaxRemoteCandidates) return;
    ++remote_ice_;
    // Behind the held ones while they are handed over, so arrival order holds.
    if (!pc_ || applying_held_ || !pending_ice_.empty() || !first_answer_) {
      if (pending_ice_.size() < kMaxHeldCandidates) pending_ice_.push_back(candidate);
      return;
    }
    pc = pc_;
  }
  (void)pc->AddIceCandidate(candidate);
}

void RTCSession::Renegotiate(std::string sdp) {
  std::lock_guard reneg(reneg_mu_);
  if (!verified_.load()) return;
  const MonoTime now = clock().Monotonic();
  while (!reoffer_times_.empty() && now - reoffer_times_.front() >= kReofferWindow) reoffer_times_.pop_front();
  if (reoffer_times_.size() >= static_cast<size_t>(kMaxReoffers)) return;
  reoffer_times_.push_back(now);

  Result<std::vector<trust::Fingerprint32>> fps = trust::SDPFingerprints(sdp);
  if (!fps || fps->empty()) {
    End("ongeldige reoffer", true);
    return;
  }
  const Bytes& console = init_.verified.Descriptor ? init_.verified.Descriptor->ConsoleFP.Value : Bytes{};
  for (const trust::Fingerprint32& fp : *fps) {
    if (console.size() != fp.size() || !std::ranges::equal(fp, console)) {
      End("de console wisselde van sleutel tijdens de sessie", true);
      return;
    }
  }
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    pc = pc_;
    answer_sent_ = false;
  }
  if (!pc) return;
  if (pc->SetRemoteDescription(sdp)) {
    End("reoffer niet te verwerken", true);
    return;
  }
  Result<std::string> answer = pc->CreateAnswer();
  if (!answer || pc->SetLocalDescription(*answer)) {
    End("reanswer niet te maken", true);
    return;
  }
  Result<std::string> payload = json::Encode(protocol::Renegotiate{*answer});
  if (!payload || init_.run->SendRaw(protocol::kReanswer, init_.sid, std::move(*payload))) return;
  std::vector<protocol::ICECandidate> out;
  {
    std::lock_guard lock(mu_);
    out.swap(out_ice_);
    answer_sent_ = true;
  }
  for (protocol::ICECandidate& c : out) {
    if (Result<std::string> p = json::Encode(protocol::ICE{std::move(c)}))
      (void)init_.run->SendRaw(protocol::kICE, init_.sid, std::move(*p));
  }
  Out("Verbinding wordt hersteld...\n");
}

// ---- The end -----------------------------------------------------------------------------

void RTCSession::End(std::string_view reason, bool notify) {
  // Holds the session for the whole teardown, even when the run lets it go meanwhile.
  std::shared_ptr<RTCSession> self = weak_from_this().lock();
  {
    std::unique_lock lock(end_mu_);
    if (end_state_ != 0) {
      // The thread running the teardown never waits for itself.
      if (ending_thread_ != std::this_thread::get_id()) end_cv_.wait(lock, [&] { return end_state_ == 2; });
      return;
    }
    end_state_ = 1;
    ending_thread_ = std::this_thread::get_id();
    reason_ = std::string(reason);
  }
  Teardown(reason, notify);
  {
    std::lock_guard lock(end_mu_);
    end_state_ = 2;
  }
  end_cv_.notify_all();
}

std::string RTCSession::EndReason() {
  std::lock_guard lock(end_mu_);
  return reason_;
}

void RTCSession::ReleaseInput() {
  if (input_) input_->ReleaseAll();
}

void RTCSession::Teardown(std::string_view reason, bool notify) {
  const Options& o = options();
  std::shared_ptr<DataChannel> control;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<SessionMedia> media;
  std::optional<MonoTime> started;
  bool was_verified = false;
  {
    std::unique_lock lock(mu_);
    // verified_ is cleared with ended_ set, so no verification sets it again; a console
    // that was never verified hears nothing on its channels, not even "bye".
    ended_ = true;
    was_verified = verified_.exchange(false);
    if (max_timer_) max_timer_->request_stop();
    if (disc_timer_) disc_timer_->request_stop();
    max_timer_.reset();
    disc_timer_.reset();
    // A verification under way finishes first: it starts nothing more now, and what it
    // started already is taken here and stopped. (The refusal lets go before it ends.)
    const std::thread::id self = std::this_thread::get_id();
    verify_cv_.wait(lock, [&] { return !verifying_ || verify_thread_ == self; });
    control = control_;
    pc = pc_;
    media = media_;
    started = started_;
  }
  ReleaseInput();
  if (was_verified && control && control->IsOpen()) {
    protocol::ControlMsg bye;
    bye.K = "bye";
    bye.Reason = std::string(kByeReason);
    if (Result<std::string> text = json::Encode(bye)) (void)control->SendText(*text);
  }
  if (media) media->Stop();
  if (pc) pc->Close();
  if (input_) input_->Close();  // released again (input may have come meanwhile), and closed
  if (notify) {
    if (Result<std::string> d = json::Encode(protocol::End{std::string(protocol::kSessionEnded)}))
      (void)init_.run->SendRaw(protocol::kEnd, init_.sid, std::move(*d));
  }
  const std::string duration = started ? DurationText(clock().Monotonic() - *started) : "";
  if (o.Log) {
    LogEntry e = BaseEntry();
    e.Outcome = std::string(kOutcomeEnded);
    e.Detail = std::string(reason);
    e.Duration = duration;
    o.Log->Add(std::move(e));
  }
  if (started) Out(SessionSummary(cpu_m_.Summary(), fps_m_.Summary()) + "\n");
  Out("De sessie is beëindigd (" + std::string(reason) + ").\n");
  if (o.UI) {
    if (started)
      o.UI->SessionEnded(reason);
    else
      o.UI->Status("Het verzoek van KESTAMIR is ingetrokken.");
  }
  init_.run->ClearActive(this);
  done_.request_stop();
  init_.run->Cancel();
}

}  // namespace orvanta::agent
