// The data channels of a session: admission, the control channel and its workers, the
// blocking state and the restart.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/session/rtc_session.h"
#include "json/json.h"

namespace orvanta::agent {
namespace {

bool Reliable(const DataChannel& dc) { return dc.Ordered() && !dc.MaxRetransmits() && !dc.MaxPacketLifeTime(); }

protocol::ControlMsg Msg(std::string k) {
  protocol::ControlMsg m;
  m.K = std::move(k);
  return m;
}

}  // namespace

// ---- Admission -----------------------------------------------------------------------------

void RTCSession::DataChannelOpened(std::shared_ptr<DataChannel> dc) {
  if (!Reliable(*dc)) {
    dc->Close();
    return;
  }
  const std::string& label = dc->Label();
  bool admitted = false;
  if (label == "control") {
    admitted = AdmitControl(dc);
  } else if (label == "input") {
    admitted = input_ != nullptr;
    if (admitted) AdmitInput(dc);
  } else if (label == "clip") {
    admitted = AdmitClip(dc);
  } else if (label == "file") {
    admitted = AdmitFiles(dc);
  } else if (label == "chat") {
    admitted = AdmitChat(dc);
  } else if (label == "draw") {
    admitted = AdmitDraw(dc);
  } else if (label == "term") {
    admitted = AdmitTerm(dc);
  }
  // Any other label, a missing capability, or a second channel of a label that takes one.
  if (!admitted) dc->Close();
}

void RTCSession::AdmitInput(const std::shared_ptr<DataChannel>& dc) {
  std::weak_ptr<RTCSession> weak = weak_from_this();
  dc->OnMessage([weak](const ChannelMessage& m) {
    auto self = weak.lock();
    if (!self || !self->verified_.load() || self->view_only_.load() || m.binary) return;
    self->input_->Handle(m.text());
  });
}

std::function<void(std::string_view)> RTCSession::NoteFn() {
  auto* n = dynamic_cast<FileNotifier*>(options().UI.get());
  if (n == nullptr) return {};
  return [n](std::string_view text) { n->FileNote(text); };
}

template <typename S>
void RTCSession::Wire(const std::shared_ptr<DataChannel>& dc, const std::shared_ptr<S>& session, bool start,
                      bool text_only) {
  std::weak_ptr<RTCSession> weak = weak_from_this();
  std::weak_ptr<S> weak_s = session;
  if constexpr (requires(S& x) { x.Start(); }) {
    if (start) {
      dc->OnOpen([weak, weak_s] {
        auto self = weak.lock();
        auto c = weak_s.lock();
        if (self && c && self->verified_.load()) c->Start();
      });
    }
  }
  dc->OnMessage([weak, weak_s, start, text_only](const ChannelMessage& m) {
    (void)start;  // only channels that start on their first message read it
    auto self = weak.lock();
    auto c = weak_s.lock();
    if (!self || !c || !self->verified_.load()) return;
    if (m.binary && text_only) return;
    if constexpr (requires(S& x) { x.Start(); }) {
      if (start) c->Start();
    }
    if constexpr (requires(S& x, std::span<const uint8_t> d) { x.HandleBinary(d); }) {
      if (m.binary) {
        c->HandleBinary(m.data);
        return;
      }
    }
    c->HandleText(m.text());
  });
}

bool RTCSession::AdmitClip(const std::shared_ptr<DataChannel>& dc) {
  auto* cp = CapabilityOf<ClipboardPlatform>(options().Platform.get());
  Clipboard* cb = cp != nullptr ? cp->GetClipboard() : nullptr;
  if (cb == nullptr) return false;
  std::shared_ptr<ClipSession> clip;
  {
    std::lock_guard lock(mu_);
    if (clip_ || ended_) return false;
    clip = std::make_shared<ClipSession>(*cb, *dc, *options().Out, done_.get_token(), clock());
    clip_ = clip;
    clip_dc_ = dc;
  }
  Wire(dc, clip, true, false);
  return true;
}

bool RTCSession::AdmitFiles(const std::shared_ptr<DataChannel>& dc) {
  auto* fp = CapabilityOf<FilesPlatform>(options().Platform.get());
  std::shared_ptr<FileSystem> fs = fp != nullptr ? fp->Files() : nullptr;
  if (!fs) return false;
  std::shared_ptr<FileSession> files;
  {
    std::lock_guard lock(mu_);
    if (files_ || ended_) return false;
    files = std::make_shared<FileSession>(fs, dc, options().Out, NoteFn(), done_.get_token(), clock());
    files_ = files;
    files_dc_ = dc;
  }
  Wire(dc, files, true, false);
  return true;
}

bool RTCSession::AdmitChat(const std::shared_ptr<DataChannel>& dc) {
  auto* ui = dynamic_cast<ChatUI*>(options().UI.get());
  if (ui == nullptr) return false;
  const trust::Verified& v = init_.verified;
  const std::string label = v.Operator ? v.Operator->Name + " van " + v.Operator->Org : "";
  std::shared_ptr<ChatSession> chat;
  {
    std::lock_guard lock(mu_);
    if (chat_ || ended_ || !ui->ChatReady()) return false;
    chat = std::make_shared<ChatSession>(*ui, *dc, label, done_.get_token(), clock());
    chat_ = chat;
    chat_dc_ = dc;
  }
  Wire(dc, chat, true, true);
  return true;
}

bool RTCSession::AdmitDraw(const std::shared_ptr<DataChannel>& dc) {
  auto* dp = CapabilityOf<DrawProvider>(options().Platform.get());
  Drawer* d = dp != nullptr ? dp->GetDrawer() : nullptr;
  if (d == nullptr) return false;
  std::shared_ptr<DrawSession> draw;
  {
    std::lock_guard lock(mu_);
    if (draw_ || ended_) return false;
    draw = std::make_shared<DrawSession>(*d, done_.get_token(), clock());
    draw_ = draw;
  }
  Wire(dc, draw, false, true);
  return true;
}

bool RTCSession::AdmitTerm(const std::shared_ptr<DataChannel>& dc) {
  auto* tp = CapabilityOf<TermProvider>(options().Platform.get());
  std::shared_ptr<TermStarter> st = tp != nullptr ? tp->Terminal() : nullptr;
  if (!st) return false;
  std::shared_ptr<TermSession> term;
  {
    std::lock_guard lock(mu_);
    if (term_ || ended_) return false;
    term = std::make_shared<TermSession>(st, dc, NoteFn(), done_.get_token(), clock());
    term_ = term;
  }
  dc->SetBufferedAmountLowThreshold(kTermLowMark);
  std::weak_ptr<TermSession> weak_t = term;
  dc->OnBufferedAmountLow([weak_t] {
    if (auto t = weak_t.lock()) t->BufferedLow();
  });
  Wire(dc, term, false, false);
  return true;
}

bool RTCSession::AdmitControl(const std::shared_ptr<DataChannel>& dc) {
  {
    std::lock_guard lock(mu_);
    // The first one stays in service.
    if (control_ || ended_) return false;
    control_ = dc;
  }
  std::weak_ptr<RTCSession> weak = weak_from_this();
  dc->OnOpen([weak] {
    auto self = weak.lock();
    if (self && self->verified_.load()) self->SendMonitors();
  });
  dc->OnMessage([weak](const ChannelMessage& m) {
    auto self = weak.lock();
    if (!self || !self->verified_.load() || m.binary || m.data.size() > protocol::kMaxControlText) return;
    self->ControlMessage(m.text());
  });
  return true;
}

// ---- Control channel -------------------------------------------------------------------------

void RTCSession::SendControl(const protocol::ControlMsg& m) {
  std::shared_ptr<DataChannel> control;
  {
    std::lock_guard lock(mu_);
    control = control_;
  }
  if (!control || !control->IsOpen()) return;
  if (Result<std::string> text = json::Encode(m)) (void)control->SendText(*text);
}

bool RTCSession::CanCaptureAll() {
  Platform* p = options().Platform.get();
  auto* all = CapabilityOf<AllMonitors>(p);
  auto* screen = CapabilityOf<ScreenPlatform>(p);
  return all != nullptr && screen != nullptr && all->CanCaptureAll() && screen->Monitors().size() >= 2;
}

void RTCSession::SendMonitors() {
  Platform* p = options().Platform.get();
  protocol::ControlMsg list = Msg("monitors");
  if (auto* screen = CapabilityOf<ScreenPlatform>(p)) list.List = screen->Monitors();
  SendControl(list);
  monitors_sent_.store(true);
  protocol::ControlMsg caps = Msg("caps");
  if (auto* r = CapabilityOf<Restarter>(p)) caps.Modes = r->RestartModes();
  const std::shared_ptr<BlockState> block = Blocker();
  caps.Block = block != nullptr;
  caps.AllMon = CanCaptureAll();
  caps.Privacy = block && block->HasPrivacy();
  if (caps.Modes.empty() && !caps.Block && !caps.AllMon) return;
  SendControl(caps);
}

void RTCSession::ControlMessage(std::string_view text) {
  protocol::ControlMsg m;
  if (json::DecodeLenient(text, m)) return;
  std::shared_ptr<SessionMedia> media;
  {
    std::lock_guard lock(mu_);
    media = media_;
  }
  if (m.K == "bye") {
    End("de operator beëindigde de sessie", true);
  } else if (m.K == "view") {
    SetViewOnly(m.On);
  } else if (m.K == "block" || m.K == "privacy") {
    const std::shared_ptr<BlockState> block = Blocker();
    if (!block) {
      SendControl(Msg(m.K));
    } else if (m.K == "block") {
      block->Set(m.On);
    } else {
      block->SetPrivacy(m.On);
    }
  } else if (m.K == "monitor") {
    auto* screen = CapabilityOf<ScreenPlatform>(options().Platform.get());
    if (screen == nullptr) return;
    const std::vector<protocol::Monitor> monitors = screen->Monitors();
    if (!media) return;
    const bool valid = (m.I >= 0 && m.I < static_cast<int64_t>(monitors.size())) ||
                       (m.I == protocol::kAllMonitors && CanCaptureAll());
    if (!valid) return;
    ReleaseInput();
    screen->GetInjector().SetMonitor(m.I);
    media->SetMonitor(m.I);
  } else if (m.K == "quality") {
    if (!media) return;
    // Clamped as a floating-point value first: any double the console sends is defined.
    const double fps = std::clamp(std::trunc(m.FPS), 1.0, 60.0);
    const int64_t kbps = std::clamp<int64_t>(m.Kbps, 200, 20000);
    media->SetRate(static_cast<int>(fps), static_cast<int>(kbps));
  } else if (m.K == "restart") {
    // A few at once: beyond them the command is dropped, as one during a restart is.
    (void)Spawn([this, mode = m.Mode](std::stop_token) { Restart(mode); }, &restart_workers_);
  }
}

void RTCSession::SetViewOnly(bool on) {
  protocol::ControlMsg reply = Msg("view");
  reply.On = on;
  if (view_only_.exchange(on) == on) {
    SendControl(reply);
    return;
  }
  if (on) ReleaseInput();
  Note(on ? "KESTAMIR kijkt alleen mee (bedienen staat uit)" : "KESTAMIR kan weer bedienen");
  Out("Alleen meekijken: " + std::string(on ? "true" : "false") + "\n");
  SendControl(reply);
}

void RTCSession::StatsLoop(std::stop_token stop) {
  std::array<int64_t, 5> previous{};
  uint64_t ticks = 0;
  while (clock().SleepFor(std::chrono::seconds(1), stop)) {
    std::shared_ptr<SessionMedia> media;
    {
      std::lock_guard lock(mu_);
      media = media_;
    }
    if (!media) continue;
    ++ticks;
    const MediaStats ms = media->Stats();
    const double fps = ms.fps;
    const double enc = ms.encode_ms;
    if (ticks % 5 == 0) LogInput(previous);
    const double cpu = RoundTenth(init_.run->cpu());
    cpu_m_.Add(cpu);
    fps_m_.Add(fps);
    protocol::ControlMsg m = Msg("stats");
    m.FPS = fps;
    m.EncMs = enc;
    m.CPU = cpu;
    if (monitors_sent_.load()) SendControl(m);
  }
}

void RTCSession::LogInput(std::array<int64_t, 5>& previous) {
  InputStats st;
  if (auto* s = CapabilityOf<InputStatter>(options().Platform.get())) st = s->GetInputStats();
  const int64_t got = input_ ? static_cast<int64_t>(input_->Got()) : 0;
  const int64_t limited = input_ ? static_cast<int64_t>(input_->Limited()) : 0;
  const std::array<int64_t, 5> now{got, limited, static_cast<int64_t>(st.Sent),
                                   static_cast<int64_t>(st.Failed), view_only_.load() ? 1 : 0};
  if (now == previous) return;
  previous = now;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "[invoer] ontvangen %lld, begrensd %lld, naar het systeem %lld, geweigerd %lld (fout %u), scherm %dx%d, "
                "alleen meekijken %s\n",
                static_cast<long long>(now[0]), static_cast<long long>(now[1]), static_cast<long long>(now[2]),
                static_cast<long long>(now[3]), st.LastErr, st.MonW, st.MonH, now[4] ? "true" : "false");
  Out(buf);
}

// ---- Blocking and restart ---------------------------------------------------------------------

std::shared_ptr<BlockState> RTCSession::Blocker() {
  if (!verified_.load()) return nullptr;
  Platform* p = options().Platform.get();
  auto* blocker = CapabilityOf<InputBlocker>(p);
  if (blocker == nullptr || !blocker->CanBlock()) return nullptr;
  {
    std::lock_guard lock(mu_);
    if (block_ || ended_) return block_;
  }
  // Asked outside the lock (a platform call); a state made meanwhile by another thread
  // is the one kept.
  PrivacyScreen* privacy = CapabilityOf<PrivacyScreen>(p);
  if (privacy != nullptr && !privacy->CanPrivacy()) privacy = nullptr;
  std::lock_guard lock(mu_);
  if (block_ || ended_) return block_;
  BlockState::Hooks hooks;
  hooks.note = [this](std::string_view text) { Note(text); };
  hooks.report = [this](bool on) {
    protocol::ControlMsg m = Msg("block");
    m.On = on;
    SendControl(m);
  };
  hooks.report_privacy = [this](bool on) {
    protocol::ControlMsg m = Msg("privacy");
    m.On = on;
    SendControl(m);
  };
  hooks.log_privacy = [this](std::string_view detail) {
    if (!options().Log) return;
    LogEntry e = BaseEntry();
    e.Outcome = std::string(kOutcomePrivacy);
    e.Detail = std::string(detail);
    options().Log->Add(std::move(e));
  };
  block_ = std::make_shared<BlockState>(*blocker, privacy, std::move(hooks), done_.get_token());
  return block_;
}

void RTCSession::Restart(std::string mode) {
  auto* r = CapabilityOf<Restarter>(options().Platform.get());
  std::vector<std::string> modes;
  if (r != nullptr) modes = r->RestartModes();
  if (r == nullptr || std::ranges::find(modes, mode) == modes.end()) {
    protocol::ControlMsg m = Msg("restart_failed");
    m.Reason = "deze pc kan dat niet";
    SendControl(m);
    return;
  }
  if (restarting_.exchange(true)) return;
  const std::string label = mode == "safe" ? "herstart in veilige modus" : "herstart";
  Out(label + " gevraagd door de operator\n");
  if (Error err = r->Restart(mode)) {
    restarting_.store(false);
    Out(label + " mislukt: " + err.text() + "\n");
    protocol::ControlMsg m = Msg("restart_failed");
    m.Reason = "de herstart kon niet worden gestart";
    SendControl(m);
    return;
  }
  protocol::ControlMsg m = Msg("restarting");
  m.Mode = mode;
  SendControl(m);
  End("de pc herstart", true);
}

}  // namespace orvanta::agent
