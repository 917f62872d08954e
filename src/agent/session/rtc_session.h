#pragma once
// The WebRTC session of a run: the peer connection answering the console's offer, the
// signed answer, the check of the console's DTLS certificate before anything reaches
// the computer, the data channels the console opens, the control channel, renegotiation
// and the once-guarded end. Threads and locks: docs/threads.md.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/capabilities.h"
#include "agent/channels/chat.h"
#include "agent/channels/clipboard.h"
#include "agent/channels/draw.h"
#include "agent/channels/files.h"
#include "agent/channels/term.h"
#include "agent/channels/input.h"
#include "agent/media/media_loop.h"
#include "agent/media/meters.h"
#include "agent/media/paced_track.h"
#include "agent/options.h"
#include "agent/session/block.h"
#include "agent/webrtc.h"
#include "agent/workers.h"
#include "base/clock.h"
#include "protocol/control.h"
#include "trust/reject.h"

namespace orvanta::agent {

// What the session asks of its media loop (MediaLoop in the program, a fake in tests).
class SessionMedia {
 public:
  virtual ~SessionMedia() = default;
  virtual void Start() = 0;
  // Waits at most 3 s for the loop's worker.
  virtual void Stop() = 0;
  virtual void RequestKeyframe() = 0;
  virtual void SetRate(int fps, int kbps) = 0;
  // Reopens the capture on monitor i (16: all monitors).
  virtual void SetMonitor(int64_t i) = 0;
  virtual MediaStats Stats() = 0;
  // Returns once the first frame was sent, after `limit`, or on `stop`.
  virtual void AwaitFirstFrame(Duration, std::stop_token) {}
};
using MediaFactory = std::function<std::shared_ptr<SessionMedia>(std::shared_ptr<PacedTrack>)>;

struct SessionDeps {
  std::shared_ptr<WebRTC> rtc;
  // Makes the media loop at verification; the platform's capture and encoder through
  // MediaLoop when empty.
  MediaFactory media;
};

class RTCSession final : public Session, public std::enable_shared_from_this<RTCSession> {
 public:
  static constexpr size_t kMaxHeldCandidates = 64;
  static constexpr int kMaxRemoteCandidates = 256;
  static constexpr int kMaxReoffers = 6;
  static constexpr Duration kReofferWindow = std::chrono::seconds(60);
  // A connection lost, or not yet made after the answer, for this long ends the session.
  static constexpr Duration kDisconnectLimit = std::chrono::seconds(45);
  // "restart" workers running at once; a command beyond them is dropped.
  static constexpr int kMaxRestartWorkers = 4;
  // The inventory waits at most this long for the first frame.
  static constexpr Duration kInventoryAfterFrame = std::chrono::seconds(5);
  static constexpr size_t kTermLowThreshold = 524288;

  RTCSession(SessionInit init, SessionDeps deps);
  ~RTCSession() override;

  Error Start() override;
  void End(std::string_view reason, bool notify) override;
  std::stop_token Ended() const override { return done_.get_token(); }
  bool Verified() const override { return verified_.load(); }
  void AddCandidate(const protocol::ICECandidate& candidate) override;
  void Renegotiate(std::string sdp) override;
  const Bytes& ID() const override { return init_.sid; }
  const Bytes& ResumeToken() const override { return init_.offer.Resume; }

  // The first caller's reason, once ended.
  std::string EndReason();
  // Worker threads not yet joined (finished or not), for tests.
  size_t WorkerCount();
  // The session's control traffic, for tests and the channel sessions.
  void SendControl(const protocol::ControlMsg& m);

 private:
  // Set-up and the connection's state.
  void LocalCandidate(std::optional<protocol::ICECandidate> c);
  void StateChanged(ConnectionState state);
  // connected: when the connection came up, from which the media loop times its first frame.
  void VerifyDTLS(MonoTime connected);
  void Refuse(const trust::Reject& refused);
  void ArmDisconnect();
  void ReadRTCP(std::shared_ptr<VideoTrack> track, std::stop_token stop);

  // Channels.
  void DataChannelOpened(std::shared_ptr<DataChannel> dc);
  void ControlMessage(std::string_view text);
  void SendMonitors();
  bool CanCaptureAll();
  void SetViewOnly(bool on);
  void StatsLoop(std::stop_token stop);
  void LogInput(std::array<int64_t, 5>& previous);
  void Restart(std::string mode);
  std::shared_ptr<BlockState> Blocker();
  bool AdmitControl(const std::shared_ptr<DataChannel>& dc);
  bool AdmitClip(const std::shared_ptr<DataChannel>& dc);
  bool AdmitFiles(const std::shared_ptr<DataChannel>& dc);
  bool AdmitChat(const std::shared_ptr<DataChannel>& dc);
  bool AdmitDraw(const std::shared_ptr<DataChannel>& dc);
  bool AdmitTerm(const std::shared_ptr<DataChannel>& dc);
  // Wires a channel session's open and message events behind the verification gate.
  template <typename S>
  void Wire(const std::shared_ptr<DataChannel>& dc, const std::shared_ptr<S>& session, bool start, bool text_only);
  std::function<void(std::string_view)> NoteFn();
  void AdmitInput(const std::shared_ptr<DataChannel>& dc);
  std::shared_ptr<SessionMedia> NewMedia(std::shared_ptr<PacedTrack> track, MonoTime connected);

  // The end.
  void Teardown(std::string_view reason, bool notify);
  void ReleaseInput();

  // Helpers.
  const Options& options() const { return init_.run->options(); }
  Clock& clock() const;
  void Out(std::string_view text);
  void Note(std::string_view text);
  LogEntry BaseEntry() const;
  bool Spawn(std::function<void(std::stop_token)> fn, WorkerGroup::Kind* kind = nullptr);
  void StartTimer(Duration d, std::stop_source& timer, std::string reason);

  SessionInit init_;
  SessionDeps deps_;

  std::atomic<bool> verified_{false};  // set and cleared under mu_, read anywhere
  std::atomic<bool> restarting_{false};
  std::atomic<bool> view_only_{false};
  // The console learns the monitors before anything else on the control channel: the
  // statistics wait for them (the channel's open event can come late under load).
  std::atomic<bool> monitors_sent_{false};
  std::stop_source done_;
  Meter cpu_m_, fps_m_;
  std::unique_ptr<InputHandler> input_;  // nullptr on a platform without screen and input

  std::mutex mu_;  // everything below up to renegMu_
  bool ended_ = false;
  bool verify_started_ = false;  // one verification per session
  bool verifying_ = false;       // a verification runs; the end waits for it
  std::thread::id verify_thread_;
  std::condition_variable verify_cv_;
  bool applying_held_ = false;   // the held remote candidates are being handed over
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<PacedTrack> paced_;
  std::shared_ptr<ClipSession> clip_;
  std::shared_ptr<DataChannel> clip_dc_;
  std::shared_ptr<FileSession> files_;
  std::shared_ptr<DataChannel> files_dc_;
  std::shared_ptr<ChatSession> chat_;
  std::shared_ptr<DataChannel> chat_dc_;
  std::shared_ptr<TermSession> term_;
  std::shared_ptr<DrawSession> draw_;
  std::vector<protocol::ICECandidate> pending_ice_;
  std::vector<protocol::ICECandidate> out_ice_;
  bool answer_sent_ = false;
  bool first_answer_ = false;  // the maximum-session timer is armed
  int remote_ice_ = 0;
  std::optional<MonoTime> started_;
  std::shared_ptr<DataChannel> control_;
  std::shared_ptr<SessionMedia> media_;
  std::optional<std::stop_source> disc_timer_;
  std::optional<std::stop_source> max_timer_;
  std::shared_ptr<BlockState> block_;

  std::mutex reneg_mu_;
  std::deque<MonoTime> reoffer_times_;

  // The end: once, and later callers wait for the first.
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  int end_state_ = 0;  // 0 running, 1 ending, 2 ended
  std::thread::id ending_thread_;
  std::string reason_;

  // Workers stop on done_ or when the session goes; declared last, so they are joined
  // before anything they use goes.
  std::stop_source workers_stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
  WorkerGroup::Kind restart_workers_{kMaxRestartWorkers};
  WorkerGroup workers_{workers_stop_.get_token()};
};

// The run's session factory: a WebRTC session over deps for every accepted offer.
SessionFactory RTCSessionFactory(SessionDeps deps);

}  // namespace orvanta::agent
