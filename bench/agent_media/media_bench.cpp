// The media path's own cost, each against the work it wraps, in the same run:
//
// - The media loop and the paced track around the VP8 encoder at 1080p: a synthetic
//   capturer hands the loop the same pictures that the reference encodes with the encoder
//   alone (libvpx, real-time settings). Waits are switched off (a clock that does not
//   sleep), so the loop runs flat out and the difference is the loop's and the track's
//   work per frame. Timed per batch of frames, after the first (key) frame of a new
//   encoder.
// - Packetizing and writing a key frame of 150,000 bytes through the paced track into the
//   connection's video sender (payload type and SSRC rewritten, SRTP protection, the NACK
//   history) against SRTP protection alone of the same packets.
//
// The loop is also timed against the encoder's part of its own batches (the encoder wrapped
// in a timer), which a busy machine skews far less. Printed at the end: the times and the ratios.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>

#include "agent/media/media_loop.h"
#include "agent/media/paced_track.h"
#include "bench/common/time_keeper.h"
#include "codec/vp8_encoder.h"
#include "rtc/layers/srtp_session.h"
#include "rtc/layers/video_sender.h"

namespace orvanta {
namespace {

using agent::Frame;

// Real time, except that a sleep shorter than a second returns at once and counts as
// passed (the clock moves on by it), so the pacing neither waits nor falls behind. Longer
// sleeps (the loop's stop waiting for its worker) wait as on the system clock.
class NoWaitClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now() + std::chrono::duration_cast<WallTime::duration>(Skipped()); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now() + Skipped(); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    if (d >= std::chrono::seconds(1)) return SystemClock().SleepFor(d, stop);
    if (d > Duration::zero()) skipped_ += d.count();
    return !stop.stop_requested();
  }

 private:
  Duration Skipped() const { return Duration(skipped_.load()); }
  std::atomic<int64_t> skipped_{0};
};

constexpr int kW = 1920, kH = 1080, kPictures = 8, kBatch = 20;

// Screen-like pictures: a gradient desktop, a window of text-like noise whose lines scroll,
// and a box that moves.
const std::vector<std::vector<uint8_t>>& Pictures() {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> all;
    std::mt19937 rng(7);
    std::vector<uint8_t> text(static_cast<size_t>(800) * 400);
    for (auto& t : text) t = (rng() % 5 == 0) ? 20 : 235;
    for (int n = 0; n < kPictures; ++n) {
      std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 3 / 2);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          uint8_t v = static_cast<uint8_t>(40 + (x + y) / 24);
          if (x >= 200 && x < 1000 && y >= 200 && y < 600) v = text[static_cast<size_t>((y - 200 + n * 12) % 400) * 800 + (x - 200)];
          if (x >= 1200 + n * 20 && x < 1400 + n * 20 && y >= 700 && y < 850) v = 200;
          p[static_cast<size_t>(y) * kW + x] = v;
        }
      }
      for (size_t i = static_cast<size_t>(kW) * kH; i < p.size(); ++i) p[i] = static_cast<uint8_t>(128 + (i % 7));
      all.push_back(std::move(p));
    }
    return all;
  }();
  return pictures;
}

Frame FrameOf(int n) { return agent::ContiguousI420(Pictures()[static_cast<size_t>(n % kPictures)].data(), kW, kH); }

Result<std::unique_ptr<codec::Vp8Encoder>> OpenEncoder() {
  return codec::Vp8Encoder::Open({.w = kW, .h = kH, .kbps = 2500, .threads = 1});
}

// Hands out pictures 0, 1, 2, ... and times captures 1 to kBatch + 1: the batch's frames
// and everything the loop does around them. Then holds the loop until released.
class BenchScreen final : public agent::ScreenPlatform, public agent::Injector {
 public:
  Result<std::unique_ptr<agent::Capturer>> NewCapturer(int64_t) override { return std::make_unique<Cap>(*this); }
  Result<std::unique_ptr<agent::Encoder>> NewEncoder(int, int, int, int) override {
    auto enc = OpenEncoder();
    if (!enc) return Fail(enc.error());
    return std::make_unique<Timed>(*this, std::move(*enc));
  }
  std::vector<protocol::Monitor> Monitors() override { return {{0, kW, kH, true}}; }
  agent::Injector& GetInjector() override { return *this; }
  void SetMonitor(int64_t) override {}
  void MouseMove(int, int) override {}
  void MouseButton(char, bool) override {}
  void Wheel(int, int) override {}
  void Key(uint16_t, bool, bool) override {}
  void Unicode(std::span<const uint16_t>) override {}

  // The batch's time, once it is done; releases the loop.
  double WaitBatch() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    released_ = true;
    cv_.notify_all();
    return std::chrono::duration<double>(end_ - start_).count();
  }
  // The encoder's part of the batch, once it is done.
  double Encoding() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(encoding_).count();
  }

 private:
  struct Cap final : agent::Capturer {
    explicit Cap(BenchScreen& s) : s(s) {}
    Result<agent::CaptureResult> Next(Duration) override {
      const auto now = std::chrono::steady_clock::now();
      std::unique_lock lock(s.mu_);
      if (n == 1) {
        s.start_ = now;
        s.timing_ = true;
      }
      if (n == kBatch + 1) {
        s.end_ = now;
        s.timing_ = false;
        s.done_ = true;
        s.cv_.notify_all();
        s.cv_.wait(lock, [&] { return s.released_; });
      }
      return agent::CaptureResult{FrameOf(n++), true};
    }
    void Close() override {}
    BenchScreen& s;
    int n = 0;
  };
  // Times the encoder's own work inside the batch.
  struct Timed final : agent::Encoder {
    Timed(BenchScreen& s, std::unique_ptr<codec::Vp8Encoder> e) : s(s), enc(std::move(e)) {}
    Result<agent::EncodedFrame> Encode(const Frame& f, bool key) override {
      const auto t = std::chrono::steady_clock::now();
      auto out = enc->Encode(f, key);
      const auto d = std::chrono::steady_clock::now() - t;
      std::lock_guard lock(s.mu_);
      if (s.timing_) s.encoding_ += d;
      return out;
    }
    void SetRate(int fps, int kbps) override { enc->SetRate(fps, kbps); }
    void Close() override { enc->Close(); }
    BenchScreen& s;
    std::unique_ptr<codec::Vp8Encoder> enc;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, released_ = false, timing_ = false;
  std::chrono::steady_clock::duration encoding_{};
  std::chrono::steady_clock::time_point start_, end_;
};

class NullSink final : public agent::RtpSink {
 public:
  Error WriteRTP(std::span<const uint8_t> packet) override {
    benchmark::DoNotOptimize(packet.data());
    return {};
  }
};

void BM_EncoderAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto enc = OpenEncoder();
    if (!enc) {
      state.SkipWithError(enc.error().text().c_str());
      return;
    }
    (void)(*enc)->Encode(FrameOf(0), true);  // the key frame, as the loop's first
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= kBatch; ++n) {
      auto out = (*enc)->Encode(FrameOf(n), false);
      benchmark::DoNotOptimize(out);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_EncoderAlone)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// The loop's batches and the encoder's part of them, over all iterations.
double g_loop_s = 0, g_encoding_s = 0;

void BM_LoopAndTrack(benchmark::State& state) {
  NoWaitClock clock;
  for (auto _ : state) {
    BenchScreen screen;
    agent::MediaLoop loop(screen, std::make_shared<agent::PacedTrack>(std::make_shared<NullSink>(), clock), nullptr,
                          clock);
    loop.Start();
    const double batch = screen.WaitBatch();
    state.SetIterationTime(batch);
    loop.Stop();
    g_loop_s += batch;
    g_encoding_s += screen.Encoding();
  }
}
BENCHMARK(BM_LoopAndTrack)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// ---- A key frame through the track into the video sender, against SRTP alone ----------

constexpr size_t kKeyFrame = 150'000;

const Bytes& KeyFrame() {
  static const Bytes frame = [] {
    Bytes b(kKeyFrame);
    std::mt19937 rng(3);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return frame;
}

std::shared_ptr<rtc::SrtpSession> Session(benchmark::State& state) {
  rtc::SrtpKeys keys{Bytes(16, 1), Bytes(14, 2), Bytes(16, 3), Bytes(14, 4)};
  auto session = rtc::SrtpSession::Create(keys);
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return nullptr;
  }
  return std::move(*session);
}

class SenderSink final : public agent::RtpSink {
 public:
  explicit SenderSink(rtc::VideoSender& s) : s_(s) {}
  Error WriteRTP(std::span<const uint8_t> packet) override { return s_.write(packet); }
  Error WriteRTPBatch(std::span<const std::span<const uint8_t>> packets) override { return s_.write_batch(packets); }

 private:
  rtc::VideoSender& s_;
};

void BM_KeyFrameThroughTrack(benchmark::State& state) {
  auto session = Session(state);
  if (!session) return;
  NoWaitClock clock;
  rtc::VideoSender sender({96, 0x12345678, "bench", "orvanta", "screen"}, clock);
  sender.Start(session, [](std::vector<std::vector<uint8_t>> p) { benchmark::DoNotOptimize(p.data()); });
  agent::PacedTrack track(std::make_shared<SenderSink>(sender), clock);
  for (auto _ : state) {
    if (auto err = track.WriteSample(KeyFrame(), std::chrono::milliseconds(33))) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKeyFrame));
}
BENCHMARK(BM_KeyFrameThroughTrack)->Unit(benchmark::kMicrosecond);

// The track's own part: packetizing and pacing into a sink that does nothing.
void BM_KeyFrameTrackOnly(benchmark::State& state) {
  NoWaitClock clock;
  agent::PacedTrack track(std::make_shared<NullSink>(), clock);
  for (auto _ : state) benchmark::DoNotOptimize(track.WriteSample(KeyFrame(), std::chrono::milliseconds(33)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKeyFrame));
}
BENCHMARK(BM_KeyFrameTrackOnly)->Unit(benchmark::kMicrosecond);

void BM_KeyFrameSrtpAlone(benchmark::State& state) {
  auto session = Session(state);
  if (!session) return;
  agent::Vp8Packetizer pk({});
  const auto packets = pk.Packetize(KeyFrame(), 3000);
  Bytes buf;
  buf.reserve(agent::kRtpMaxPacket + rtc::SrtpSession::kMaxTrailer);
  uint16_t sequence = 0;
  for (auto _ : state) {
    for (const Bytes& p : packets) {
      buf.assign(p.begin(), p.end());
      buf[2] = static_cast<uint8_t>(sequence >> 8);
      buf[3] = static_cast<uint8_t>(sequence++);
      if (auto err = session->ProtectRtp(buf)) {
        state.SkipWithError(err.text().c_str());
        return;
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKeyFrame));
}
BENCHMARK(BM_KeyFrameSrtpAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanta

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeKeeper times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double alone = times.ns("BM_EncoderAlone"), loop = times.ns("BM_LoopAndTrack");
  if (alone > 0 && loop > 0) {
    std::printf("\n1080p: encoder alone %.2f ms/frame, loop and track %.2f ms/frame, ratio %.3f\n",
                alone / orvanta::kBatch / 1e6, loop / orvanta::kBatch / 1e6, loop / alone);
  }
  if (orvanta::g_encoding_s > 0) {
    std::printf("1080p, within the loop's own batches: the whole pass against the encoder's part, ratio %.3f\n",
                orvanta::g_loop_s / orvanta::g_encoding_s);
  }
  const double track = times.ns("BM_KeyFrameThroughTrack"), srtp = times.ns("BM_KeyFrameSrtpAlone"),
               own = times.ns("BM_KeyFrameTrackOnly");
  if (track > 0 && srtp > 0) {
    std::printf("key frame of %zu bytes: through the track %.1f us (the track's own part %.1f us), SRTP protection "
                "alone %.1f us, ratio %.2f\n",
                orvanta::kKeyFrame, track / 1e3, own / 1e3, srtp / 1e3, track / srtp);
  }
  benchmark::Shutdown();
  return 0;
}
