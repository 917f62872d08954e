// The screen path at 1920 x 1080: colour conversion against libyuv's ARGBToI420 on the same
// picture, the capture-to-packet pipeline with a synthetic capturer (typing and scrolling;
// the capture's own part apart as well), and our encoder against bare libvpx with the same
// settings on the same pictures at the same times. Ratios are medians over paired
// repetitions (bench/common/time_keeper.h).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench/common/time_keeper.h"
#include "codec/vp8_config.h"
#include "codec/vp8_encoder.h"
#include "winplat/capture.h"
#include "winplat/convert.h"
#include "winplat/settings.h"

namespace {

using namespace orvanta;
using namespace orvanta::winplat;

constexpr int kW = 1920, kH = 1080;

// A desktop-like BGRA picture: flat window backgrounds, a title bar and lines of text.
std::vector<uint8_t> MakeDesktop() {
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  std::mt19937 rng(3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &px[(size_t(y) * kW + x) * 4];
      const bool title = y % 360 < 30;
      const bool text = !title && (y % 24) < 14 && (x % 9) < 6 && (rng() & 3) != 0 && x % 640 < 560;
      const uint8_t v = title ? 90 : text ? 20 : 245;
      p[0] = title ? 160 : v;
      p[1] = v;
      p[2] = v;
      p[3] = 255;
    }
  return px;
}

// One picture for every benchmark that converts it.
const std::vector<uint8_t>& Desktop() {
  static const std::vector<uint8_t> px = MakeDesktop();
  return px;
}

struct Synthetic {
  std::vector<uint8_t> px = Desktop();
  int step = 0;
  // One glyph typed per picture, along a line.
  void Type() {
    const int gx = 100 + (step % 200) * 9, gy = 400 + (step / 200 % 20) * 24;
    for (int y = gy; y < gy + 14; ++y)
      for (int x = gx; x < gx + 6; ++x) std::memset(&px[(size_t(y) * kW + x) * 4], (step & 1) ? 20 : 60, 3);
    ++step;
  }
  // The whole picture moves up by 24 rows, a new line at the bottom.
  void Scroll() {
    const size_t row = size_t(kW) * 4, by = 24;
    std::memmove(px.data(), px.data() + by * row, (kH - by) * row);
    for (size_t y = kH - by; y < size_t(kH); ++y)
      for (int x = 0; x < kW; ++x) std::memset(&px[y * row + size_t(x) * 4], ((x + step) % 9 < 6) ? 20 : 245, 3);
    ++step;
  }
};

agent::Frame FrameOf(const std::vector<uint8_t>& i420) {
  agent::Frame f;
  f.W = kW;
  f.H = kH;
  f.Y = i420.data();
  f.U = f.Y + size_t(kW) * kH;
  f.V = f.U + size_t(kW / 2) * (kH / 2);
  f.StrideY = kW;
  f.StrideU = kW / 2;
  return f;
}

// ---- Conversion

std::vector<uint8_t>& Output() {
  static std::vector<uint8_t> dst(size_t(kW) * kH * 3 / 2);
  return dst;
}

void ConvertWith(benchmark::State& state, ConvertKernel k) {
  const auto& src = Desktop();
  auto& dst = Output();
  if (!BgraToI420With(k, src.data(), kW * 4, kW, kH, dst.data())) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  for (auto _ : state) {
    BgraToI420With(k, src.data(), kW * 4, kW, kH, dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
}
void BM_ConvertBest(benchmark::State& s) { ConvertWith(s, BestConvertKernel()); }
void BM_ConvertAvx2(benchmark::State& s) { ConvertWith(s, ConvertKernel::Avx2); }
void BM_ConvertSse2(benchmark::State& s) { ConvertWith(s, ConvertKernel::Sse2); }
void BM_ConvertScalar(benchmark::State& s) { ConvertWith(s, ConvertKernel::Scalar); }
BENCHMARK(BM_ConvertBest);
BENCHMARK(BM_ConvertAvx2);
BENCHMARK(BM_ConvertSse2);
BENCHMARK(BM_ConvertScalar);

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const auto& src = Desktop();
  auto& dst = Output();
  uint8_t* y = dst.data();
  uint8_t* u = y + size_t(kW) * kH;
  uint8_t* v = u + size_t(kW / 2) * (kH / 2);
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_LibyuvARGBToI420);

// ---- The capture's one pass: a new picture compared with the previous one and the rows
// that differ converted, against libyuv converting the whole picture.

// The previous picture and a new one that differs from it as `change` says.
enum class Change { Everywhere, LastPixelOfEveryRow, OneGlyph };
const std::vector<uint8_t>& Changed(Change change) {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> out(3, Desktop());
    for (auto& b : out[0]) b = uint8_t(255 - b);
    for (int y = 0; y < kH; ++y) out[1][(size_t(y) * kW + kW - 1) * 4] ^= 0x40;
    Synthetic screen;
    screen.Type();
    out[2] = screen.px;
    return out;
  }();
  return pictures[size_t(change)];
}

void ConvertChanged(benchmark::State& state, Change change) {
  const auto& prev = Desktop();
  const auto& cur = Changed(change);
  auto& dst = Output();
  int rows = 0;
  for (auto _ : state) {
    rows = BgraToI420Changed(cur.data(), prev.data(), kW * 4, kW, kH, dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["rows"] = 2 * rows;
}
void BM_ChangedEverywhere(benchmark::State& s) { ConvertChanged(s, Change::Everywhere); }
void BM_ChangedRowEnds(benchmark::State& s) { ConvertChanged(s, Change::LastPixelOfEveryRow); }
void BM_ChangedGlyph(benchmark::State& s) { ConvertChanged(s, Change::OneGlyph); }
BENCHMARK(BM_ChangedEverywhere);
BENCHMARK(BM_ChangedRowEnds);
BENCHMARK(BM_ChangedGlyph);

// ---- Capture to packet: the capture as GDI does it (the monitor's pixels copied into
// one of two images, compared with the previous one, the changed rows converted) and the
// encoding of each picture, with the encoder's threads as on a 2-processor machine.

class SyntheticCapture final : public BlitCapture {
 public:
  explicit SyntheticCapture(Synthetic& screen) : screen_(screen) {
    a_.resize(screen.px.size());
    b_.resize(screen.px.size());
    Start({1, 0, 0, kW, kH, true}, a_.data(), b_.data());
  }

 private:
  bool Blit(uint8_t* into) override {
    std::memcpy(into, screen_.px.data(), screen_.px.size());
    return true;
  }
  Box CurrentRect(intptr_t) override { return {0, 0, kW, kH}; }
  Synthetic& screen_;
  std::vector<uint8_t> a_, b_;
};

constexpr int kPipelineFrames = 60;

void Pipeline(benchmark::State& state, bool scroll, bool encode) {
  Synthetic screen;
  SyntheticCapture capture(screen);
  FakeClock clock;
  auto enc = codec::Vp8Encoder::Open({.w = kW, .h = kH, .kbps = 4000, .threads = EncoderThreads(2)}, clock);
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  const agent::Frame frame{.W = kW, .H = kH, .Y = capture.Picture(), .U = capture.Picture() + size_t(kW) * kH,
                           .V = capture.Picture() + size_t(kW) * kH * 5 / 4, .StrideY = kW, .StrideU = kW / 2};
  // The first picture is a key frame; the measured ones are the steady state.
  (void)capture.Next(0);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::milliseconds(16));
    (void)(*enc)->Encode(frame, false);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    if (scroll) {
      screen.Scroll();
    } else {
      screen.Type();
    }
    if (capture.Next(0) != 1 || !encode) continue;
    clock.Advance(std::chrono::milliseconds(16));
    auto r = (*enc)->Encode(frame, false);
    bytes += r ? r->data.size() : 0;
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  if (encode) state.counters["kB/frame"] = double(bytes) / 1000.0 / double(std::max<int64_t>(1, state.iterations()));
}
void BM_PipelineTyping(benchmark::State& s) { Pipeline(s, false, true); }
void BM_PipelineScrolling(benchmark::State& s) { Pipeline(s, true, true); }
void BM_CaptureTyping(benchmark::State& s) { Pipeline(s, false, false); }
void BM_CaptureScrolling(benchmark::State& s) { Pipeline(s, true, false); }
BENCHMARK(BM_PipelineTyping)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPipelineFrames);
BENCHMARK(BM_PipelineScrolling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPipelineFrames);
BENCHMARK(BM_CaptureTyping)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPipelineFrames);
BENCHMARK(BM_CaptureScrolling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPipelineFrames);

// ---- Our encoder against bare libvpx: both on the same 60 typing pictures in turn, at
// the same presentation times, after the same three frames of warm-up, 60 frames a
// repetition.

const std::vector<std::vector<uint8_t>>& TypingPictures() {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> out;
    Synthetic screen;
    for (int i = 0; i < kPipelineFrames; ++i) {
      screen.Type();
      std::vector<uint8_t> i420(size_t(kW) * kH * 3 / 2);
      BgraToI420(screen.px.data(), kW * 4, kW, kH, i420.data());
      out.push_back(std::move(i420));
    }
    return out;
  }();
  return pictures;
}

const codec::Vp8Settings kSettings{.w = kW, .h = kH, .kbps = 4000, .threads = EncoderThreads(2)};

void BM_EncodeOurs(benchmark::State& state) {
  const auto& pics = TypingPictures();
  FakeClock clock;
  auto enc = codec::Vp8Encoder::Open(kSettings, clock);
  size_t i = 0;
  auto encodeNext = [&] {
    clock.Advance(std::chrono::milliseconds(16));
    auto r = (*enc)->Encode(FrameOf(pics[i++ % pics.size()]), false);
    benchmark::DoNotOptimize(r);
  };
  for (int k = 0; k < 3; ++k) encodeNext();
  for (auto _ : state) encodeNext();
}
BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPipelineFrames);

void BM_EncodeBareLibvpx(benchmark::State& state) {
  const auto& pics = TypingPictures();
  vpx_codec_ctx_t codec;
  vpx_codec_enc_cfg_t c;
  codec::Vp8Config(kSettings, &c);
  vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &c, 0);
  codec::ApplyVp8Controls(&codec, kSettings);
  vpx_image_t img;
  size_t i = 0;
  MonoTime now{};
  codec::FrameTimes times(now);
  auto encodeNext = [&] {
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, const_cast<uint8_t*>(pics[i++ % pics.size()].data()));
    now += std::chrono::milliseconds(16);
    const auto t = times.Next(now);
    vpx_codec_encode(&codec, &img, t.pts, static_cast<unsigned long>(t.duration), 0, VPX_DL_REALTIME);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&codec, &iter)) benchmark::DoNotOptimize(p);
  };
  for (int k = 0; k < 3; ++k) encodeNext();
  for (auto _ : state) encodeNext();
  vpx_codec_destroy(&codec);
}
BENCHMARK(BM_EncodeBareLibvpx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPipelineFrames);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeKeeper times;
  orvanta::bench::Run(argc, argv, times);
  std::printf("\n");
  times.PrintRatio("conversion 1920x1080, ours against libyuv ARGBToI420", "BM_ConvertBest", "BM_LibyuvARGBToI420",
                   "libyuv", 1.0);
  times.PrintRatio("one pass 1920x1080, every pixel changed, against libyuv converting it", "BM_ChangedEverywhere",
                   "BM_LibyuvARGBToI420", "libyuv", 1.0);
  times.PrintRatio("one pass 1920x1080, every row changed in its last pixel only, against libyuv",
                   "BM_ChangedRowEnds", "BM_LibyuvARGBToI420", "libyuv");
  times.PrintRatio("one pass 1920x1080, one glyph typed (14 rows), against libyuv converting the picture",
                   "BM_ChangedGlyph", "BM_LibyuvARGBToI420", "libyuv", 0.1);
  const double typing = times.ns("BM_PipelineTyping"), scrolling = times.ns("BM_PipelineScrolling");
  if (typing > 0 && scrolling > 0)
    std::printf("capture to packet 1080p: typing %.1f fps (goal 60), scrolling %.1f fps (goal 45) (medians)\n",
                1e9 / typing, 1e9 / scrolling);
  const double ctyping = times.ns("BM_CaptureTyping"), cscrolling = times.ns("BM_CaptureScrolling");
  if (ctyping > 0 && cscrolling > 0)
    std::printf("capture alone 1080p: typing %.2f ms, scrolling %.2f ms a picture (medians)\n", ctyping / 1e6,
                cscrolling / 1e6);
  times.PrintRatio("encoder 1080p, ours against bare libvpx", "BM_EncodeOurs", "BM_EncodeBareLibvpx", "bare libvpx",
                   1.1);
  benchmark::Shutdown();
  return 0;
}
