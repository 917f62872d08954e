#pragma once
// The session's picture pump: captures the selected monitor through the platform's
// Capturer, encodes the pictures with its Encoder into VP8 frames and writes each frame to
// the paced track. Part of the module ov::agent_media (src/agent/media/).
//
// The loop alone creates, uses and closes the capturer and the encoder, on its one
// worker. Three outside events steer it, each from its own thread and none of them ever
// waiting for the worker: SetRate (the control channel's "quality"), SetMonitor (its
// "monitor") and RequestKeyframe (the console's PLI and FIR). There is no other rate
// adaptation. An unchanged picture is not encoded, except one a second; a key frame that
// is owed goes out with the next captured picture, changed or not.
//
// Faults never end the loop; it writes a line to `out` and tries again:
//   "Opname niet te starten: <error>"   the capturer cannot be made; again every second
//   "Encoder niet te starten: <error>"  the encoder cannot be made; again every second
//   "Encoderfout: <error>"              an encode failed; a new encoder at the next pass
// A failing Capturer::Next reopens capturer and encoder after 200 ms, without a line.
//
// Lifetimes: the platform, the writer's target and the clock outlive the loop and any
// worker it leaves behind (the platform outlives every session; use SystemClock() in the
// program). The loop shares the track with the session. Stop waits at most 3 s; a worker
// stuck longer in a platform call is left behind, keeps what it needs alive, and closes its
// encoder and capturer when the call returns.
//
// When the platform also offers EncodedSource, the loop takes its finished samples in
// place of capturing and encoding (no platform of this system does).

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/capabilities.h"
#include "agent/media/paced_track.h"
#include "agent/text_log.h"
#include "base/clock.h"

namespace orvanta::agent {

struct MediaStats {
  double fps = 0;         // frames sent per second over the last closed interval
  double encode_ms = 0;   // mean encode time in milliseconds over that interval
};

class MediaLoop {
 public:
  static constexpr int kStartFps = 30;
  static constexpr int kStartKbps = 2500;
  static constexpr Duration kStopWait = std::chrono::seconds(3);
  static constexpr Duration kOpenRetry = std::chrono::seconds(1);
  static constexpr Duration kCaptureRetry = std::chrono::milliseconds(200);

  // Starts on the monitor whose primary flag is set (its index field; the last such entry
  // of platform.Monitors(), 0 when none is) and maps the platform's injector to it. Frame
  // rate 30, bitrate 2500 kbit/s. Starts no worker and leaves the track's rate alone.
  MediaLoop(ScreenPlatform& platform, std::shared_ptr<PacedTrack> track, std::shared_ptr<Writer> out,
            Clock& clock = SystemClock());
  // Stops the loop (see Stop).
  ~MediaLoop();
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  // The moment the session connected: the loop writes one line to `out` once its first
  // frame is sent, with the time of each step until then counted from that moment (from
  // the loop's construction when this is not called). Call before Start.
  void TimeFrom(MonoTime connected);
  // Starts the worker; only the first call does anything, and none after Stop.
  void Start();
  // Ends the loop: only the first call signals the worker; every call then waits at most
  // kStopWait (on the loop's clock) for the worker to close its encoder and capturer.
  void Stop();
  // True once Stop was called; never blocks.
  bool Stopped() const;

  // New frame rate and bitrate (kbit/s), applied at the worker's next pass. The caller
  // clamps them (1..60, 200..20000).
  void SetRate(int fps, int kbps);
  // Monitor index to capture (protocol::kAllMonitors for all of them as one picture):
  // capturer and encoder are reopened at the next pass and a key frame follows.
  void SetMonitor(int64_t index);
  // A key frame is owed; served with the next captured picture. Never waits.
  void RequestKeyframe();

  // Returns once the first frame was sent (or the loop ended), after `limit` on the loop's
  // clock, or when `stop` is requested, whichever comes first.
  void AwaitFirstFrame(Duration limit, std::stop_token stop);

  // Frame rate and mean encode time, recomputed when at least 1 s passed since the last
  // recomputation (otherwise the previous values; 0 and 0 at first), each rounded to one
  // decimal. An interval without frames gives 0 frames per second and keeps the previous
  // encode time.
  MediaStats Stats();

  struct Core;  // shared with the worker

 private:
  const std::shared_ptr<Core> core_;
  std::mutex thread_mu_;  // guards worker_
  std::thread worker_;
};

}  // namespace orvanta::agent
