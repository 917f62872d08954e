// The screen path at 1920 x 1080: colour conversion against libyuv's ARGBToI420, the
// capture-to-packet pipeline with a synthetic capturer (typing and scrolling), and our
// encoder against bare libvpx with the same settings on the same pictures.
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
std::vector<uint8_t> Desktop() {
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

void ConvertWith(benchmark::State& state, ConvertKernel k) {
  const auto src = Desktop();
  std::vector<uint8_t> dst(size_t(kW) * kH * 3 / 2);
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
  const auto src = Desktop();
  std::vector<uint8_t> dst(size_t(kW) * kH * 3 / 2);
  uint8_t* y = dst.data();
  uint8_t* u = y + size_t(kW) * kH;
  uint8_t* v = u + size_t(kW / 2) * (kH / 2);
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), kW * 4, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_LibyuvARGBToI420);

// ---- Capture to packet: change check, conversion and encoding of each picture, with
// the encoder's threads as on a 2-processor machine.

void Pipeline(benchmark::State& state, bool scroll) {
  Synthetic screen;
  ChangeFilter filter;
  std::vector<uint8_t> i420(size_t(kW) * kH * 3 / 2);
  FakeClock clock;
  auto enc = codec::Vp8Encoder::Open({.w = kW, .h = kH, .kbps = 4000, .threads = EncoderThreads(2)}, clock);
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  // The first picture is a key frame; the measured ones are the steady state.
  BgraToI420(screen.px.data(), kW * 4, kW, kH, i420.data());
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::milliseconds(16));
    (void)(*enc)->Encode(FrameOf(i420), false);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    if (scroll) {
      screen.Scroll();
    } else {
      screen.Type();
    }
    if (filter.Changed(screen.px.data(), kW * 4, kW, kH)) BgraToI420(screen.px.data(), kW * 4, kW, kH, i420.data());
    clock.Advance(std::chrono::milliseconds(16));
    auto r = (*enc)->Encode(FrameOf(i420), false);
    bytes += r ? r->data.size() : 0;
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kB/frame"] = double(bytes) / 1000.0 / double(std::max<int64_t>(1, state.iterations()));
}
void BM_PipelineTyping(benchmark::State& s) { Pipeline(s, false); }
void BM_PipelineScrolling(benchmark::State& s) { Pipeline(s, true); }
BENCHMARK(BM_PipelineTyping)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineScrolling)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Our encoder against bare libvpx, both on the same 60 typing pictures in turn.

const std::vector<std::vector<uint8_t>>& TypingPictures() {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> out;
    Synthetic screen;
    for (int i = 0; i < 60; ++i) {
      screen.Type();
      std::vector<uint8_t> i420(size_t(kW) * kH * 3 / 2);
      BgraToI420(screen.px.data(), kW * 4, kW, kH, i420.data());
      out.push_back(std::move(i420));
    }
    return out;
  }();
  return pictures;
}

void BM_EncodeOurs(benchmark::State& state) {
  const auto& pics = TypingPictures();
  FakeClock clock;
  auto enc = codec::Vp8Encoder::Open({.w = kW, .h = kH, .kbps = 4000, .threads = EncoderThreads(2)}, clock);
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    clock.Advance(std::chrono::milliseconds(16));
    (void)(*enc)->Encode(FrameOf(pics[i++]), false);
  }
  for (auto _ : state) {
    clock.Advance(std::chrono::milliseconds(16));
    auto r = (*enc)->Encode(FrameOf(pics[i++ % pics.size()]), false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeBareLibvpx(benchmark::State& state) {
  const auto& pics = TypingPictures();
  vpx_codec_ctx_t codec;
  vpx_codec_enc_cfg_t c;
  const codec::Vp8Settings settings{.w = kW, .h = kH, .kbps = 4000, .threads = EncoderThreads(2)};
  codec::Vp8Config(settings, &c);
  vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &c, 0);
  codec::ApplyVp8Controls(&codec, settings);
  vpx_image_t img;
  size_t i = 0;
  int64_t pts = 0;
  auto encodeNext = [&] {
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, const_cast<uint8_t*>(pics[i++ % pics.size()].data()));
    pts += 16;
    vpx_codec_encode(&codec, &img, pts, 16, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&codec, &iter)) benchmark::DoNotOptimize(p);
  };
  for (int k = 0; k < 3; ++k) encodeNext();
  for (auto _ : state) encodeNext();
  vpx_codec_destroy(&codec);
}
BENCHMARK(BM_EncodeBareLibvpx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvanta::bench::TimeKeeper times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double best = times.ns("BM_ConvertBest"), yuv = times.ns("BM_LibyuvARGBToI420");
  if (best > 0 && yuv > 0)
    std::printf("\nconversion 1920x1080: ours %.2f ms, libyuv ARGBToI420 %.2f ms, ours/libyuv %.2f (goal <= 1.0)\n",
                best / 1e6, yuv / 1e6, best / yuv);
  const double typing = times.ns("BM_PipelineTyping"), scrolling = times.ns("BM_PipelineScrolling");
  if (typing > 0 && scrolling > 0)
    std::printf("capture to packet 1080p: typing %.1f fps (goal 60), scrolling %.1f fps (goal 45)\n", 1e9 / typing,
                1e9 / scrolling);
  const double ours = times.ns("BM_EncodeOurs"), bare = times.ns("BM_EncodeBareLibvpx");
  if (ours > 0 && bare > 0)
    std::printf("encoder 1080p: ours %.2f ms, bare libvpx %.2f ms, ours/bare %.2f (goal <= 1.1)\n", ours / 1e6,
                bare / 1e6, ours / bare);
  benchmark::Shutdown();
  return 0;
}
