#include "agent/media/media_loop.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "agent/media/meters.h"
#include "base/cancel.h"

namespace orvanta::agent {

namespace {
using std::chrono::seconds;

// A captured picture that holds no pixels: the capturer had nothing to give.
bool Empty(const Frame& f) { return f.Y == nullptr || f.W <= 0 || f.H <= 0; }
}  // namespace

struct MediaLoop::Core {
  Core(ScreenPlatform& platform, std::shared_ptr<PacedTrack> t, std::shared_ptr<Writer> w, Clock& c)
      : p(platform), track(std::move(t)), out(std::move(w)), clock(c), first(c.Monotonic()), stat_start(c.Monotonic()) {}

  ScreenPlatform& p;
  const std::shared_ptr<PacedTrack> track;
  const std::shared_ptr<Writer> out;
  Clock& clock;

  std::mutex mu;  // guards the four settings
  int fps = kStartFps;
  int kbps = kStartKbps;
  int64_t monitor = 0;
  bool restart = false;
  // The picture size the start monitor's table entry gives (0 when unknown).
  int expected_w = 0, expected_h = 0;

  std::atomic<bool> force_key{false};
  std::stop_source quit;
  std::stop_source finished;
  std::stop_source first_sent;  // the first frame went out, or the worker ended

  // The first frame's steps, kept by the worker alone (set before it starts).
  FirstFrameSteps first;

  std::mutex stat_mu;  // guards the statistics
  int64_t frames = 0;
  Duration enc_total{0};
  double last_fps = 0;
  double last_enc_ms = 0;
  MonoTime stat_start;

  struct Settings {
    int fps = 0, kbps = 0;
    int64_t monitor = 0;
    bool restart = false;
    bool SameVideo(const Settings& o) const { return fps == o.fps && kbps == o.kbps && monitor == o.monitor; }
  };
  // The settings asked for; clears restart.
  Settings Take() {
    std::lock_guard lock(mu);
    Settings s{fps, kbps, monitor, restart};
    restart = false;
    return s;
  }

  void Run();
  void RunEncoded(EncodedSource& source);

  void Say(const std::string& text) {
    if (out) out->Write(text);
  }
  void Step(const char* what) {
    if (!first.Done()) first.Mark(what, clock.Monotonic());
  }
  // A wait that quit cuts short; false when it did.
  bool Wait(Duration d) { return clock.SleepFor(d, quit.get_token()) && !quit.stop_requested(); }
  // Keeps a pass at one interval from t0, the moment before the capture.
  bool Pace(MonoTime t0, Duration interval) {
    const Duration left = interval - (clock.Monotonic() - t0);
    if (left > Duration::zero()) return Wait(left);
    return !quit.stop_requested();
  }
};

void MediaLoop::Core::Run() {
  if (auto* source = CapabilityOf<EncodedSource>(&p)) {
    RunEncoded(*source);
    return;
  }
  std::unique_ptr<Capturer> cap;
  std::unique_ptr<Encoder> enc;
  int enc_w = 0, enc_h = 0, applied_fps = 0, applied_kbps = 0;
  std::optional<MonoTime> last_sent;
  // The first encoder is made while the first picture is captured, for the size that the
  // monitor table gives (under Wine on a busy machine each of the two took hundreds of
  // milliseconds of the first frame); a picture of another size gets its own encoder.
  struct Early {
    std::future<Result<std::unique_ptr<Encoder>>> made;
    int fps = 0, kbps = 0;
  } early;
  bool early_tried = false;
  auto drop_early = [&] {
    if (!early.made.valid()) return;
    if (auto e = early.made.get()) (*e)->Close();
  };
  auto close_encoder = [&] {
    if (enc) enc->Close();
    enc.reset();
  };
  auto close_both = [&] {
    close_encoder();
    if (cap) cap->Close();
    cap.reset();
  };

  Step("lus");
  while (!quit.stop_requested()) {
    const Settings want = Take();
    const int want_fps = want.fps, want_kbps = want.kbps;
    const Duration interval(1'000'000'000 / std::max(want_fps, 1));
    if (want.restart) close_both();

    if (!cap) {
      auto made = p.NewCapturer(want.monitor);
      if (!made) {
        Say("Opname niet te starten: " + made.error().text() + "\n");
        if (!Wait(kOpenRetry)) break;
        continue;
      }
      cap = std::move(*made);
      force_key = true;
      Step("opname open");
      if (!early_tried && !enc && expected_w > 0 && expected_h > 0) {
        early_tried = true;
        try {
          early.made = std::async(std::launch::async, [this, w = expected_w, h = expected_h, want] {
            return p.NewEncoder(w, h, want.fps, want.kbps);
          });
          early.fps = want_fps;
          early.kbps = want_kbps;
        } catch (const std::system_error&) {
          // no thread for it: the encoder is made in turn
        }
      }
    }

    const MonoTime t0 = clock.Monotonic();
    auto captured = cap->Next(interval);
    if (!captured) {
      close_both();
      if (!Wait(kCaptureRetry)) break;
      continue;
    }
    const Frame& frame = captured->frame;
    if (Empty(frame)) continue;
    Step("eerste opname");

    if (enc && (frame.W != enc_w || frame.H != enc_h)) close_encoder();
    if (!enc) {
      int fps = want_fps, kbps = want_kbps;
      Result<std::unique_ptr<Encoder>> made = Fail("");
      if (early.made.valid() && frame.W == expected_w && frame.H == expected_h) {
        made = early.made.get();
        fps = early.fps;
        kbps = early.kbps;
      } else {
        drop_early();
        made = p.NewEncoder(frame.W, frame.H, want_fps, want_kbps);
      }
      if (!made) {
        Say("Encoder niet te starten: " + made.error().text() + "\n");
        if (!Wait(kOpenRetry)) break;
        continue;
      }
      enc = std::move(*made);
      enc_w = frame.W;
      enc_h = frame.H;
      applied_fps = fps;
      applied_kbps = kbps;
      force_key = true;
      track->SetRate(kbps);
      Step("encoder");
      if (fps != want_fps || kbps != want_kbps) {  // the rate changed while it was made
        enc->SetRate(want_fps, want_kbps);
        track->SetRate(want_kbps);
        applied_fps = want_fps;
        applied_kbps = want_kbps;
      }
    } else if (want_fps != applied_fps || want_kbps != applied_kbps) {
      enc->SetRate(want_fps, want_kbps);
      track->SetRate(want_kbps);
      applied_fps = want_fps;
      applied_kbps = want_kbps;
    }

    const bool key = force_key.exchange(false);
    const MonoTime now = clock.Monotonic();
    if (!captured->changed && !key && last_sent && now - *last_sent < seconds(1)) {
      if (!Pace(t0, interval)) break;
      continue;
    }

    const MonoTime enc_start = clock.Monotonic();
    auto encoded = enc->Encode(frame, key);
    const Duration enc_time = clock.Monotonic() - enc_start;
    if (!encoded) {
      Say("Encoderfout: " + encoded.error().text() + "\n");
      close_encoder();  // the next encoder owes a key frame anyway
      continue;
    }
    if (encoded->data.empty()) {
      if (key) force_key = true;  // the key frame is still owed
      if (!Pace(t0, interval)) break;
      continue;
    }
    const Duration duration = last_sent ? now - *last_sent : interval;
    Step("gecodeerd");
    (void)track->WriteSample(encoded->data, duration);  // a closed connection is the session's concern
    if (!first.Done()) {
      first.Mark("verzonden", clock.Monotonic());
      first.Finish();
      Say(first.Line() + "\n");
      first_sent.request_stop();
    }
    {
      std::lock_guard lock(stat_mu);
      ++frames;
      enc_total += enc_time;
    }
    last_sent = now;
    if (!Pace(t0, interval)) break;
  }
  drop_early();
  close_both();
}

void MediaLoop::Core::RunEncoded(EncodedSource& source) {
  Settings cur = Take();
  source.StartVideo(cur.monitor, cur.fps, cur.kbps);
  while (!quit.stop_requested()) {
    const Settings want = Take();
    if (!want.SameVideo(cur)) {
      source.SetVideo(want.monitor, want.fps, want.kbps);
      track->SetRate(want.kbps);
      cur = want;
    }
    if (force_key.exchange(false)) source.KeyFrame();
    auto sample = source.NextSample(kCaptureRetry);
    if (sample && !sample->data.empty()) {
      (void)track->WriteSample(sample->data, sample->duration);
      std::lock_guard lock(stat_mu);
      ++frames;
    }
  }
  source.StopVideo();
}

MediaLoop::MediaLoop(ScreenPlatform& platform, std::shared_ptr<PacedTrack> track, std::shared_ptr<Writer> out,
                     Clock& clock)
    : core_(std::make_shared<Core>(platform, std::move(track), std::move(out), clock)) {
  int64_t start = 0;
  int w = 0, h = 0;
  for (const protocol::Monitor& m : platform.Monitors()) {
    if (m.Primary) {
      start = m.I;
      w = static_cast<int>(m.W);
      h = static_cast<int>(m.H);
    }
  }
  core_->monitor = start;
  // A capture's picture is the monitor's size rounded down to even numbers.
  core_->expected_w = w & ~1;
  core_->expected_h = h & ~1;
  platform.GetInjector().SetMonitor(start);
}

MediaLoop::~MediaLoop() { Stop(); }

void MediaLoop::TimeFrom(MonoTime connected) { core_->first = FirstFrameSteps(connected); }

void MediaLoop::Start() {
  std::lock_guard lock(thread_mu_);
  if (worker_.joinable() || core_->quit.stop_requested()) return;
  worker_ = std::thread([core = core_] {
    core->Run();
    core->first_sent.request_stop();
    core->finished.request_stop();
  });
}

void MediaLoop::Stop() {
  core_->quit.request_stop();
  {
    std::lock_guard lock(thread_mu_);
    if (!worker_.joinable()) return;
  }
  core_->clock.SleepFor(kStopWait, core_->finished.get_token());
  std::lock_guard lock(thread_mu_);
  if (!worker_.joinable()) return;
  // A finished worker is about to return; one stuck in a platform call is left to end
  // on its own, holding the core.
  if (core_->finished.stop_requested()) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

void MediaLoop::AwaitFirstFrame(Duration limit, std::stop_token stop) {
  AnyStop any(std::move(stop), core_->first_sent.get_token());
  (void)core_->clock.SleepFor(limit, any.token());
}

bool MediaLoop::Stopped() const { return core_->quit.stop_requested(); }

void MediaLoop::SetRate(int fps, int kbps) {
  std::lock_guard lock(core_->mu);
  core_->fps = fps;
  core_->kbps = kbps;
}

void MediaLoop::SetMonitor(int64_t index) {
  std::lock_guard lock(core_->mu);
  core_->monitor = index;
  core_->restart = true;
}

void MediaLoop::RequestKeyframe() { core_->force_key = true; }

MediaStats MediaLoop::Stats() {
  Core& c = *core_;
  const MonoTime now = c.clock.Monotonic();
  std::lock_guard lock(c.stat_mu);
  const Duration elapsed = now - c.stat_start;
  if (elapsed >= seconds(1)) {
    c.last_fps = static_cast<double>(c.frames) / std::chrono::duration<double>(elapsed).count();
    if (c.frames > 0) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.enc_total).count();
      c.last_enc_ms = (static_cast<double>(us) / 1000) / static_cast<double>(c.frames);
    }
    c.frames = 0;
    c.enc_total = Duration::zero();
    c.stat_start = now;
  }
  return {RoundTenth(c.last_fps), RoundTenth(c.last_enc_ms)};
}

}  // namespace orvanta::agent
