#pragma once
// Fakes for the session's tests: the WebRTC stack, the run, the media loop and a
// platform with every capability the session asks for.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "agent/session/rtc_session.h"
#include "crypto/crypto.h"
#include "testplat/channels.h"
#include "testplat/testplat.h"

namespace orvanta::agent::testing {

class FakeChannel final : public DataChannel {
 public:
  explicit FakeChannel(std::string label, bool ordered = true, std::optional<uint32_t> rt = std::nullopt)
      : label_(std::move(label)), ordered_(ordered), rt_(rt) {}
  uint64_t BufferedAmount() override { return 0; }
  Error Send(std::span<const uint8_t> data) override { return SendText(std::string(data.begin(), data.end())); }
  Error SendText(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      if (!open_) return Error("niet open");
      sent_.emplace_back(text);
      cv_.notify_all();
    }
    if (on_send) on_send(text);
    return {};
  }
  // Called after each message sent (set before the channel is handed to the session).
  std::function<void(std::string_view)> on_send;
  const std::string& Label() const override { return label_; }
  bool Ordered() const override { return ordered_; }
  std::optional<uint32_t> MaxRetransmits() const override { return rt_; }
  std::optional<uint32_t> MaxPacketLifeTime() const override { return std::nullopt; }
  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  void OnOpen(std::function<void()> fn) override { on_open_ = std::move(fn); }
  void OnMessage(std::function<void(const ChannelMessage&)> fn) override { on_message_ = std::move(fn); }
  void OnClose(std::function<void()>) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    open_ = false;
    closed_ = true;
  }

  // The test's side.
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
  }
  void Open() {
    SetOpen(true);
    if (on_open_) on_open_();
  }
  void Deliver(std::string_view text, bool binary = false) {
    if (on_message_) on_message_(ChannelMessage{binary, Bytes(text.begin(), text.end())});
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }

 private:
  const std::string label_;
  const bool ordered_;
  const std::optional<uint32_t> rt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<std::string> sent_;
  std::function<void()> on_open_;
  std::function<void(const ChannelMessage&)> on_message_;
};

class FakeTrack final : public VideoTrack {
 public:
  uint8_t PayloadType() const override { return 96; }
  Error WriteRTP(std::span<const uint8_t>) override { return {}; }
  Error WaitKeyFrameRequest() override {
    std::unique_lock lock(mu_);
    in_wait_ = true;
    taken_cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || requests_ > 0; });
    in_wait_ = false;
    if (requests_ > 0) {
      --requests_;
      return {};
    }
    return Error("gesloten");
  }
  void Request() {
    std::lock_guard lock(mu_);
    ++requests_;
    cv_.notify_all();
  }
  // Waits until every request made so far was handled: taken by the reader, which then
  // waits for the next.
  bool WaitTaken(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return taken_cv_.wait_for(lock, limit, [&] { return requests_ == 0 && in_wait_; });
  }
  void CloseTrack() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_, taken_cv_;
  int requests_ = 0;
  bool in_wait_ = false;
  bool closed_ = false;
};

class FakePC final : public PeerConnection {
 public:
  // The answer made by CreateAnswer.
  std::string answer;
  Bytes cert;
  Error refuse_remote;
  PathStats stats;
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();

  Error SetRemoteDescription(std::string_view sdp) override {
    std::lock_guard lock(mu_);
    remotes_.emplace_back(sdp);
    return refuse_remote;
  }
  Result<std::shared_ptr<VideoTrack>> AddVideoTrack(std::string, std::string) override { return track; }
  Result<std::string> CreateAnswer() override { return answer; }
  Error SetLocalDescription(std::string_view) override { return {}; }
  Error AddIceCandidate(const protocol::ICECandidate& c) override {
    {
      std::lock_guard lock(mu_);
      added_.push_back(c.Candidate);
    }
    if (on_add) on_add(c.Candidate);
    return {};
  }
  void OnLocalCandidate(std::function<void(std::optional<protocol::ICECandidate>)> fn) override {
    on_candidate = std::move(fn);
  }
  void OnState(std::function<void(ConnectionState)> fn) override { on_state = std::move(fn); }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override { on_channel = std::move(fn); }
  Bytes RemoteCertificate() override { return cert; }
  // The handshake refused the console's certificate (the state then goes "failed").
  std::atomic<bool> cert_refused{false};
  bool CertificateRefused() override { return cert_refused.load(); }
  Result<PathStats> Stats() override { return stats; }
  void Close() override {
    closed_.store(true);
    track->CloseTrack();
    if (on_close) on_close();
  }

  // Called after a candidate was added, and inside Close.
  std::function<void(const std::string&)> on_add;
  std::function<void()> on_close;

  bool Closed() const { return closed_.load(); }
  std::vector<std::string> Added() {
    std::lock_guard lock(mu_);
    return added_;
  }
  std::vector<std::string> Remotes() {
    std::lock_guard lock(mu_);
    return remotes_;
  }

  std::function<void(std::optional<protocol::ICECandidate>)> on_candidate;
  std::function<void(ConnectionState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;

 private:
  std::mutex mu_;
  std::vector<std::string> added_, remotes_;
  std::atomic<bool> closed_{false};
};

class FakeRTC final : public WebRTC {
 public:
  std::shared_ptr<FakePC> pc = std::make_shared<FakePC>();
  std::optional<IceServer> server;
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(std::optional<IceServer> s) override {
    server = std::move(s);
    return std::shared_ptr<PeerConnection>(pc);
  }
};

class FakeMedia final : public SessionMedia {
 public:
  void Start() override { starts.fetch_add(1); }
  // While held, Stop waits for Release, as the real loop waits for its worker.
  void Stop() override {
    std::unique_lock lock(mu_);
    stopping = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    stopped.store(true);
    if (on_stop) on_stop();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitStopping(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stopping; });
  }
  std::function<void()> on_stop;
  void RequestKeyframe() override { key_frames.fetch_add(1); }
  void SetRate(int f, int k) override {
    std::lock_guard lock(mu_);
    fps = f;
    kbps = k;
  }
  void SetMonitor(int64_t i) override { monitor.store(i); }
  MediaStats Stats() override { return {25, 4}; }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool stopping = false;
  int fps = 0, kbps = 0;
  std::atomic<int> starts{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> key_frames{0};
  std::atomic<int64_t> monitor{-1};
};

class FakeRun final : public RunLink {
 public:
  struct Sent {
    std::string type, payload;
  };
  explicit FakeRun(Options o) : o_(std::move(o)), key_(*crypto::Signer::Generate()) {}
  Error SendRaw(std::string_view type, std::span<const uint8_t>, std::string payload) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(type), std::move(payload)});
    }
    if (on_send) on_send(type);
    return {};
  }
  // Called after each message sent to the server.
  std::function<void(std::string_view)> on_send;
  void Say(std::string_view text) override {
    std::lock_guard lock(mu_);
    says_.emplace_back(text);
  }
  void ClearActive(const Session*) override { cleared_.fetch_add(1); }
  void Cancel() override { cancelled_.fetch_add(1); }
  const Options& options() const override { return o_; }
  const crypto::Signer& key() const override { return key_; }
  double cpu() const override { return 12.34; }
  std::stop_token stop() const override { return {}; }

  std::vector<Sent> SentOf(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (s.type == type) out.push_back(s);
    return out;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Sent& s : sent_) out.push_back(s.type);
    return out;
  }
  std::vector<std::string> Says() {
    std::lock_guard lock(mu_);
    return says_;
  }
  int Cleared() const { return cleared_.load(); }
  int Cancelled() const { return cancelled_.load(); }

 private:
  Options o_;
  crypto::Signer key_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::string> says_;
  std::atomic<int> cleared_{0}, cancelled_{0};
};

// A platform with two monitors, blocking, a privacy screen and a restart.
class CapablePlatform final : public testplat::Platform,
                              public ScreenPlatform,
                              public AllMonitors,
                              public InputBlocker,
                              public PrivacyScreen,
                              public Restarter,
                              public FileNotifier,
                              public ClipboardPlatform {
 public:
  // What each call did, in order: "block on", "privacy off", "restart normal", "note ...".
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  bool fail_privacy = false;
  bool fail_restart = false;
  bool can_block = true;
  size_t monitors = 2;

  std::vector<protocol::Monitor> Monitors() override {
    std::vector<protocol::Monitor> out;
    for (size_t i = 0; i < monitors; ++i) out.push_back({static_cast<int64_t>(i), 1920, 1080, i == 0});
    return out;
  }
  Result<std::unique_ptr<Capturer>> NewCapturer(int64_t) override { return Fail("geen opname"); }
  Result<std::unique_ptr<Encoder>> NewEncoder(int, int, int, int) override { return Fail("geen encoder"); }
  Injector& GetInjector() override { return injector_; }
  bool CanCaptureAll() override { return true; }
  OneSlot<bool>& BlockEscapes() override { return escapes_; }
  Error BlockInput(bool on) override {
    Record(std::string("block ") + (on ? "on" : "off"));
    return {};
  }
  bool CanBlock() override { return can_block; }
  bool CanPrivacy() override { return true; }
  Error SetPrivacyScreen(bool on) override {
    Record(std::string("privacy ") + (on ? "on" : "off"));
    if (on && fail_privacy) return Error("privacymodus lukt niet (5)");
    return {};
  }
  Error Restart(std::string_view mode) override {
    Record("restart " + std::string(mode));
    if (fail_restart) return Error("geen recht");
    return {};
  }
  std::vector<std::string> RestartModes() override {
    std::unique_lock lock(mu_);
    ++modes_asked_;
    hold_cv_.notify_all();
    hold_cv_.wait(lock, [&] { return !hold_modes_; });
    return {"normal"};
  }
  // While held, RestartModes waits (a restart worker that stays busy).
  void HoldModes(bool hold) {
    std::lock_guard lock(mu_);
    hold_modes_ = hold;
    hold_cv_.notify_all();
  }
  bool WaitModesAsked(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return hold_cv_.wait_for(lock, limit, [&] { return modes_asked_ >= n; });
  }
  int ModesAsked() {
    std::lock_guard lock(mu_);
    return modes_asked_;
  }
  void FileNote(std::string_view text) override { Record("note " + std::string(text)); }
  Clipboard* GetClipboard() override { return &clipboard; }

  testplat::MemClipboard clipboard;

  int64_t InjectorMonitor() const { return injector_.monitor.load(); }
  // Button presses and releases injected so far.
  int Buttons() const { return injector_.buttons.load(); }

 private:
  struct RecordingInjector final : Injector {
    std::atomic<int64_t> monitor{-1};
    std::atomic<int> buttons{0};
    void SetMonitor(int64_t i) override { monitor.store(i); }
    void MouseMove(int, int) override {}
    void MouseButton(char, bool) override { buttons.fetch_add(1); }
    void Wheel(int, int) override {}
    void Key(uint16_t, bool, bool) override {}
    void Unicode(std::span<const uint16_t>) override {}
  };
  std::mutex mu_;
  std::condition_variable hold_cv_;
  bool hold_modes_ = false;
  int modes_asked_ = 0;
  std::vector<std::string> calls_;
  OneSlot<bool> escapes_;
  RecordingInjector injector_;
};

}  // namespace orvanta::agent::testing
