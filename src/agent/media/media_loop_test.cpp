#include "agent/media/media_loop.h"
#include "base/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <optional>

#include "agent/media/testing/sim_clock.h"
#include "rtc/layers/rtp.h"
#include "rtc/testing/vp8_depacketizer.h"

namespace orvanta::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::SimClock;

class TextKeeper final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  // Everything but the first frame's timing line.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (size_t at = 0; at < text_.size();) {
      const size_t end = std::min(text_.find('\n', at), text_.size() - 1) + 1;
      if (text_.compare(at, kFirstFrame.size(), kFirstFrame) != 0) out += text_.substr(at, end - at);
      at = end;
    }
    return out;
  }
  std::vector<std::string> FirstFrameLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t at = text_.find(kFirstFrame); at != std::string::npos; at = text_.find(kFirstFrame, at + 1))
      out.push_back(text_.substr(at, text_.find('\n', at) - at));
    return out;
  }
  static constexpr std::string_view kFirstFrame = "[meting] eerste beeld";

 private:
  std::mutex mu_;
  std::string text_;
};

// Keeps the frames that reach the track, reassembled from its packets.
class FrameSink final : public RtpSink {
 public:
  explicit FrameSink(Clock& clock) : clock_(clock) {}
  struct Sent {
    MonoTime at;
    uint32_t timestamp;
    Bytes data;
  };
  Error WriteRTP(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    auto frame = depacketizer_.Push(packet);
    if (frame && *frame) frames_.push_back({clock_.Monotonic(), (*frame)->timestamp, (*frame)->data});
    return {};
  }
  std::vector<Sent> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  rtc::testing::Vp8Depacketizer depacketizer_;
  std::vector<Sent> frames_;
};

// A screen whose behaviour a test sets while the loop's worker is parked on the clock.
// Every platform call is logged; the encoder's output names the frame it was made from.
class FakeScreen : public ScreenPlatform, public Injector {
 public:
  explicit FakeScreen(Clock& clock) : clock_(clock) {}

  // Settings (under mu).
  std::mutex mu;
  std::vector<protocol::Monitor> monitors{{0, 64, 48, true}};
  std::map<int64_t, std::pair<int, int>> size{{0, {64, 48}}, {1, {32, 16}}};
  bool changing = true;
  int capturer_failures = 0, next_failures = 0, encoder_failures = 0, encode_failures = 0, empty_encodes = 0;
  Duration encode_time{0};
  Gate* hang = nullptr;  // Next waits for it when set
  std::promise<void>* hanging = nullptr;

  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log_;
  }
  // The log entries that start with prefix.
  std::vector<std::string> Entries(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : Log()) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  void Note(std::string e) {
    std::lock_guard lock(mu);
    log_.push_back(std::move(e));
  }

  // ScreenPlatform
  std::vector<protocol::Monitor> Monitors() override {
    std::lock_guard lock(mu);
    return monitors;
  }
  Result<std::unique_ptr<Capturer>> NewCapturer(int64_t monitor) override {
    std::lock_guard lock(mu);
    if (capturer_failures > 0) {
      --capturer_failures;
      return Fail("geen beeld");
    }
    log_.push_back("capturer " + std::to_string(monitor));
    return std::make_unique<FakeCapturer>(*this, monitor);
  }
  Result<std::unique_ptr<Encoder>> NewEncoder(int w, int h, int fps, int kbps) override {
    std::lock_guard lock(mu);
    if (encoder_failures > 0) {
      --encoder_failures;
      return Fail("geen codec");
    }
    log_.push_back("encoder " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(fps) + " " +
                   std::to_string(kbps));
    return std::make_unique<FakeEncoder>(*this);
  }
  Injector& GetInjector() override { return *this; }

  // Injector
  void SetMonitor(int64_t i) override { Note("injector " + std::to_string(i)); }
  void MouseMove(int, int) override {}
  void MouseButton(char, bool) override {}
  void Wheel(int, int) override {}
  void Key(uint16_t, bool, bool) override {}
  void Unicode(std::span<const uint16_t>) override {}

 private:
  class FakeCapturer final : public Capturer {
   public:
    FakeCapturer(FakeScreen& s, int64_t monitor) : s_(s), monitor_(monitor) {}
    Result<CaptureResult> Next(Duration) override {
      Gate* hang;
      {
        std::lock_guard lock(s_.mu);
        hang = s_.hang;
        if (hang && s_.hanging) s_.hanging->set_value();
        s_.hanging = nullptr;
      }
      if (hang) hang->Wait();
      std::lock_guard lock(s_.mu);
      if (s_.next_failures > 0) {
        --s_.next_failures;
        return Fail("beeld weg");
      }
      const auto [w, h] = s_.size[monitor_];
      pixels_.assign(static_cast<size_t>(w * h * 3 / 2), static_cast<uint8_t>(count_++));
      return CaptureResult{ContiguousI420(pixels_.data(), w, h), s_.changing || count_ == 1};
    }
    void Close() override { s_.Note("close capturer " + std::to_string(monitor_)); }

   private:
    FakeScreen& s_;
    const int64_t monitor_;
    int count_ = 0;
    Bytes pixels_;
  };

  class FakeEncoder final : public Encoder {
   public:
    explicit FakeEncoder(FakeScreen& s) : s_(s) {}
    Result<EncodedFrame> Encode(const Frame& f, bool key) override {
      Duration spend;
      {
        std::lock_guard lock(s_.mu);
        spend = s_.encode_time;
        if (s_.encode_failures > 0) {
          --s_.encode_failures;
          return Fail("kapot");
        }
        s_.log_.push_back(std::string(key ? "encode key " : "encode ") + std::to_string(f.W) + "x" + std::to_string(f.H));
        if (s_.empty_encodes > 0) {
          --s_.empty_encodes;
          return EncodedFrame{};
        }
      }
      if (spend > Duration::zero()) s_.clock_.SleepFor(spend, {});
      return EncodedFrame{Bytes{static_cast<uint8_t>(key), f.Y[0]}, key};
    }
    void SetRate(int fps, int kbps) override { s_.Note("rate " + std::to_string(fps) + " " + std::to_string(kbps)); }
    void Close() override { s_.Note("close encoder"); }

   private:
    FakeScreen& s_;
  };

  Clock& clock_;
  std::vector<std::string> log_;
};

class MediaLoopTest : public ::testing::Test {
 protected:
  MediaLoopTest() : clock(false), screen(clock) {}
  ~MediaLoopTest() override {
    if (loop) loop->Stop();
  }
  // connected: how long before the start the session connected, when it says so.
  void Start(std::optional<Duration> connected = std::nullopt) {
    sink = std::make_shared<FrameSink>(clock);
    track = std::make_shared<PacedTrack>(sink, clock);
    out = std::make_shared<TextKeeper>();
    loop = std::make_unique<MediaLoop>(screen, track, out, clock);
    t0 = clock.Monotonic();
    if (connected) loop->TimeFrom(t0 - *connected);
    loop->Start();
  }
  // Lets the worker run for d of simulated time.
  void Run(Duration d) { ASSERT_TRUE(clock.RunFor(d)) << "the worker did not come back to the clock"; }
  // The frames sent so far: their moment since the start and whether they were key frames.
  std::vector<std::pair<Duration, bool>> Sent() {
    std::vector<std::pair<Duration, bool>> got;
    for (auto& f : sink->Frames()) got.push_back({f.at - t0, f.data.at(0) == 1});
    return got;
  }

  SimClock clock;
  FakeScreen screen;
  std::shared_ptr<FrameSink> sink;
  std::shared_ptr<PacedTrack> track;
  std::shared_ptr<TextKeeper> out;
  std::unique_ptr<MediaLoop> loop;
  MonoTime t0;
};

constexpr Duration kInterval30 = nanoseconds(33'333'333);

TEST_F(MediaLoopTest, ChangingScreenAtThirtyFramesASecondWithKeepStepTimestamps) {
  Start();
  Run(seconds(1));
  const auto frames = sink->Frames();
  ASSERT_EQ(frames.size(), 31u);  // passes at 0, 1/30 s, ..., 30/30 s less a nanosecond a pass
  EXPECT_EQ(frames[0].data[0], 1);  // the first frame of a new encoder is a key frame
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].at - frames[i - 1].at, kInterval30) << i;
    EXPECT_EQ(frames[i].data[0], 0) << i;
    // The first frame's duration is one interval: 2,999 ticks; then 3,000 each.
    EXPECT_EQ(frames[i].timestamp - frames[i - 1].timestamp, i == 1 ? 2999u : 3000u) << i;
  }
  EXPECT_EQ(screen.Log().front(), "injector 0");
  EXPECT_EQ(screen.Entries("capturer"), std::vector<std::string>{"capturer 0"});
  EXPECT_EQ(screen.Entries("encoder"), std::vector<std::string>{"encoder 64x48 30 2500"});
  EXPECT_EQ(out->Text(), "");
}

TEST_F(MediaLoopTest, StaticScreenSendsOneFrameASecondAndAKeyFrameWhenAsked) {
  screen.changing = false;
  Start();
  Run(milliseconds(3500));
  auto frames = Sent();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].second);
  for (size_t i = 1; i < frames.size(); ++i) {
    const Duration gap = frames[i].first - frames[i - 1].first;
    EXPECT_GE(gap, seconds(1));
    EXPECT_LT(gap, seconds(1) + kInterval30);
    EXPECT_FALSE(frames[i].second);
  }
  // The fourth frame stood for about a second: 1.0333 s of ticks.
  const auto f = sink->Frames();
  EXPECT_EQ(f[3].timestamp - f[2].timestamp, 93000u);

  // A key-frame request is served with the next captured picture, unchanged as it is.
  const Duration asked = clock.Monotonic() - t0;
  loop->RequestKeyframe();
  Run(milliseconds(100));
  frames = Sent();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[4].second);
  EXPECT_LE(frames[4].first - asked, kInterval30);
}

TEST_F(MediaLoopTest, QualityChangeReachesEncoderTrackAndInterval) {
  const struct {
    int fps, kbps;
    Duration interval;
    double bps;
  } cases[] = {{10, 500, milliseconds(100), 6'250'000}, {60, 20000, nanoseconds(16'666'666), 50'000'000}};
  Start();
  Run(milliseconds(100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    loop->SetRate(c.fps, c.kbps);
    Run(milliseconds(500));
    EXPECT_EQ(screen.Entries("rate").back(), "rate " + std::to_string(c.fps) + " " + std::to_string(c.kbps));
    EXPECT_EQ(track->bits_per_second(), c.bps);
    const auto frames = Sent();
    EXPECT_EQ(frames.back().first - frames[frames.size() - 2].first, c.interval);
  }
  EXPECT_EQ(screen.Entries("rate").size(), 2u);   // applied once each
  EXPECT_EQ(screen.Entries("encoder").size(), 1u);  // the same encoder
}

TEST_F(MediaLoopTest, MonitorAndResolutionChangesMakeANewEncoderWithAKeyFrame) {
  Start();
  Run(milliseconds(100));
  loop->SetMonitor(1);
  Run(milliseconds(100));
  {
    std::lock_guard lock(screen.mu);
    screen.size[1] = {48, 32};
  }
  Run(milliseconds(100));
  std::vector<std::string> log;
  for (auto& e : screen.Log()) {
    if (!e.starts_with("encode ") || e.starts_with("encode key")) log.push_back(e);  // not the ordinary frames
  }
  EXPECT_EQ(log, (std::vector<std::string>{
                     "injector 0", "capturer 0", "encoder 64x48 30 2500", "encode key 64x48",
                     // monitor 1: capturer and encoder reopened
                     "close encoder", "close capturer 0", "capturer 1", "encoder 32x16 30 2500", "encode key 32x16",
                     // a new size on the same monitor: a new encoder only
                     "close encoder", "encoder 48x32 30 2500", "encode key 48x32"}));
}

TEST_F(MediaLoopTest, StartsOnThePrimaryMonitorByItsIndex) {
  screen.monitors = {{3, 64, 48, false}, {7, 64, 48, true}, {5, 64, 48, false}};
  screen.size[7] = {64, 48};
  Start();
  Run(milliseconds(50));
  EXPECT_EQ(screen.Log().front(), "injector 7");
  EXPECT_EQ(screen.Entries("capturer"), std::vector<std::string>{"capturer 7"});
}

TEST_F(MediaLoopTest, OpeningFailuresAreRetriedEverySecondWithTheirTexts) {
  screen.capturer_failures = 2;
  screen.encoder_failures = 1;
  Start(milliseconds(40));
  Run(milliseconds(3100));
  // The first frame's steps, each the first time it happened, from the connection 40 ms
  // before the loop: one line, for the first frame only.
  EXPECT_EQ(out->FirstFrameLines(),
            std::vector<std::string>{"[meting] eerste beeld na 3040 ms: lus 40, opname open 2040, eerste opname 2040, "
                                     "encoder 3040, gecodeerd 3040, verzonden 3040 (ms na verbonden)"});
  EXPECT_EQ(out->Text(),
            "Opname niet te starten: geen beeld\nOpname niet te starten: geen beeld\n"
            "Encoder niet te starten: geen codec\n");
  const auto frames = Sent();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].first, seconds(3));  // two capture retries and an encoder retry, a second each
  EXPECT_TRUE(frames[0].second);
  EXPECT_EQ(screen.Entries("capturer").size(), 1u);  // the capturer was kept while the encoder failed
}

TEST_F(MediaLoopTest, CaptureAndEncodeFailuresReopenWithAKeyFrame) {
  Start();
  Run(milliseconds(100));
  const size_t before = Sent().size();
  {
    std::lock_guard lock(screen.mu);
    screen.next_failures = 1;
  }
  Run(milliseconds(300));
  // A failed capture: both closed, and after 200 ms opened again, without a message.
  auto frames = Sent();
  ASSERT_GT(frames.size(), before + 1);
  EXPECT_TRUE(frames[before].second);
  EXPECT_GE(frames[before].first - frames[before - 1].first, milliseconds(200));
  EXPECT_EQ(screen.Entries("capturer").size(), 2u);
  EXPECT_EQ(screen.Entries("close capturer").size(), 1u);
  EXPECT_EQ(out->Text(), "");

  const size_t mid = frames.size();
  {
    std::lock_guard lock(screen.mu);
    screen.encode_failures = 1;
  }
  Run(milliseconds(100));
  EXPECT_EQ(out->Text(), "Encoderfout: kapot\n");
  frames = Sent();
  ASSERT_GT(frames.size(), mid);
  EXPECT_TRUE(frames[mid].second);
  EXPECT_EQ(screen.Entries("encoder").size(), 3u);
  EXPECT_EQ(screen.Entries("capturer").size(), 2u);  // the capturer stays
}

TEST_F(MediaLoopTest, AKeyFrameIsNotLostToAnEmptyEncode) {
  screen.changing = false;
  screen.empty_encodes = 2;
  Start();
  Run(milliseconds(200));
  EXPECT_EQ(screen.Entries("encode "), std::vector<std::string>(3, "encode key 64x48"));  // two empty, then sent
  const auto frames = Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].second);
}

TEST_F(MediaLoopTest, StatsOverWholeSecondsRounded) {
  screen.encode_time = std::chrono::microseconds(1250);
  Start();
  EXPECT_EQ(loop->Stats().fps, 0);  // less than a second: the previous values, none yet
  EXPECT_EQ(loop->Stats().encode_ms, 0);
  Run(milliseconds(1100));
  auto s = loop->Stats();
  EXPECT_EQ(s.encode_ms, 1.3);  // 1.25 ms rounded half away from zero
  EXPECT_NEAR(s.fps, 30, 1.5);
  EXPECT_EQ(s.fps * 10, std::round(s.fps * 10));
  // A second without frames: no frame rate, the previous encode time.
  {
    std::lock_guard lock(screen.mu);
    screen.next_failures = 1'000'000;
  }
  Run(milliseconds(1100));
  loop->Stats();
  Run(milliseconds(1100));
  s = loop->Stats();
  EXPECT_EQ(s.fps, 0);
  EXPECT_EQ(s.encode_ms, 1.3);
}

// The encoded-sample path of a platform that delivers finished VP8 frames itself.
class FakeEncodedScreen final : public FakeScreen, public EncodedSource {
 public:
  explicit FakeEncodedScreen(Clock& clock) : FakeScreen(clock), clock_(clock) {}
  void StartVideo(int64_t m, int fps, int kbps) override { Note(Args("start", m, fps, kbps)); }
  void SetVideo(int64_t m, int fps, int kbps) override { Note(Args("set", m, fps, kbps)); }
  void StopVideo() override { Note("stop"); }
  void KeyFrame() override { Note("key"); }
  std::stop_source halt;  // ends the wait for a sample
  std::optional<Sample> NextSample(Duration) override {
    if (!clock_.SleepFor(milliseconds(50), halt.get_token())) return std::nullopt;
    return Sample{Bytes{0, 9}, milliseconds(50)};
  }

 private:
  static std::string Args(std::string what, int64_t m, int fps, int kbps) {
    return what + " " + std::to_string(m) + " " + std::to_string(fps) + " " + std::to_string(kbps);
  }
  Clock& clock_;
};

TEST(MediaLoopEncoded, SourceIsSteeredAndItsSamplesSent) {
  SimClock clock(false);
  FakeEncodedScreen screen(clock);
  auto sink = std::make_shared<FrameSink>(clock);
  auto track = std::make_shared<PacedTrack>(sink, clock);
  MediaLoop loop(screen, track, nullptr, clock);
  loop.Start();
  ASSERT_TRUE(clock.RunFor(milliseconds(120)));
  loop.SetRate(10, 20000);
  loop.SetMonitor(1);
  loop.RequestKeyframe();
  ASSERT_TRUE(clock.RunFor(milliseconds(120)));
  EXPECT_EQ(track->bits_per_second(), 50'000'000);
  screen.halt.request_stop();
  loop.Stop();
  EXPECT_EQ(screen.Log(), (std::vector<std::string>{"injector 0", "start 0 30 2500", "set 1 10 20000", "key", "stop"}));
  EXPECT_GE(sink->Frames().size(), 4u);
  EXPECT_EQ(loop.Stats().fps, 0);  // less than a second
}

// Stopping, on a clock that moves only when the test says so.
TEST(MediaLoopStop, StopCutsAWaitShort) {
  FakeClock clock;
  FakeScreen screen(clock);
  screen.capturer_failures = 1'000'000;
  MediaLoop loop(screen, std::make_shared<PacedTrack>(std::make_shared<FrameSink>(clock), clock), nullptr, clock);
  loop.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the 1 s wait after a failed opening
  auto stopped = std::async(std::launch::async, [&] { loop.Stop(); });
  EXPECT_EQ(stopped.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(loop.Stopped());
}

TEST(MediaLoopStop, AWorkerStuckPastStopStillClosesItsCapturerAndEncoder) {
  FakeClock clock;
  FakeScreen screen(clock);
  auto sink = std::make_shared<FrameSink>(clock);
  std::weak_ptr<FrameSink> sink_gone = sink;
  auto loop = std::make_unique<MediaLoop>(screen, std::make_shared<PacedTrack>(sink, clock), nullptr, clock);
  sink.reset();
  loop->Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));  // pacing after the first frame
  Gate release;
  std::promise<void> hanging;
  {
    std::lock_guard lock(screen.mu);
    screen.hang = &release;
    screen.hanging = &hanging;
  }
  auto stuck = hanging.get_future();
  clock.Advance(kInterval30);
  ASSERT_EQ(stuck.wait_for(seconds(20)), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [&] { loop->Stop(); });
  ASSERT_TRUE(clock.WaitForSleepers(1));  // Stop waiting for the worker
  EXPECT_EQ(stopped.wait_for(milliseconds(50)), std::future_status::timeout);
  clock.Advance(MediaLoop::kStopWait);
  ASSERT_EQ(stopped.wait_for(seconds(20)), std::future_status::ready);
  loop.reset();  // the session is gone; the worker is still in Next
  EXPECT_TRUE(screen.Entries("close").empty());

  release.Open();
  for (int i = 0; i < 2000 && !sink_gone.expired(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(sink_gone.expired()) << "the worker did not end";
  EXPECT_EQ(screen.Entries("close"), (std::vector<std::string>{"close encoder", "close capturer 0"}));
}

// The session holds back heavy work (the inventory) until the first frame is out; the
// wait ends with that frame, or when the loop ends without one.
TEST(MediaLoopFirstFrame, AwaitEndsOnceTheFirstFrameIsOutOrTheLoopEnds) {
  Clock& clock = SystemClock();
  auto out = std::make_shared<TextKeeper>();
  FakeScreen screen(clock);
  auto sink = std::make_shared<FrameSink>(clock);
  MediaLoop loop(screen, std::make_shared<PacedTrack>(sink, clock), out, clock);
  loop.Start();
  loop.AwaitFirstFrame(seconds(60), {});
  EXPECT_FALSE(sink->Frames().empty());
  loop.Stop();

  FakeScreen dark(clock);
  dark.capturer_failures = 1'000'000;
  auto none = std::make_shared<FrameSink>(clock);
  MediaLoop idle(dark, std::make_shared<PacedTrack>(none, clock), out, clock);
  idle.Start();
  std::thread stopper([&] { idle.Stop(); });
  idle.AwaitFirstFrame(seconds(60), {});
  stopper.join();
  EXPECT_TRUE(none->Frames().empty());
  EXPECT_TRUE(idle.Stopped());
}

}  // namespace
}  // namespace orvanta::agent
