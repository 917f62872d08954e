// The clipboard's picture conversions and the input path.
//
// DIB to PNG: DecodeDIB of a 1920x1080 32-bit bitmap and EncodePNG of the picture,
// against libpng encoding the same RGBA pixels with the same settings (level 1, the Sub
// filter) and nothing else. PNG to DIB: DecodePNG and EncodeDIB, against libpng decoding
// the same PNG into an RGBA buffer. Input: one "input" message handed to the handler until
// the injector is called, with an injector that only counts. Printed at the end: the
// ratios of the conversions to libpng alone, per paired repetition (median and spread,
// bench/common/time_keeper.h), and the input path's median time per message.

#include <benchmark/benchmark.h>
#include <png.h>

#include <malloc.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/channels/dib.h"
#include "agent/channels/input.h"
#include "bench/common/time_keeper.h"

using namespace orvanta;
using namespace orvanta::agent;

namespace {

constexpr int kW = 1920, kH = 1080;

// Something like a desktop: flat areas, window frames, lines of "text", a gradient and a
// photo-like noisy patch.
const Picture& Screen() {
  static const Picture pic = [] {
    Picture p{kW, kH, std::vector<uint8_t>(size_t(kW) * kH * 4)};
    std::mt19937 rng(3);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        uint8_t* o = &p.pix[(size_t(y) * kW + x) * 4];
        uint8_t r = 32, g = 96, b = 160;  // desktop
        if (x > 200 && x < 1400 && y > 100 && y < 900) {
          r = g = b = 245;  // window
          if (y < 130) r = 40, g = 60, b = 90;  // title bar
          if (y > 150 && (y / 18) % 2 == 0 && ((x * 7 + y) % 11) < 4 && x < 1300) r = g = b = 20;  // text
        }
        if (y > 1040) r = uint8_t(x / 8), g = uint8_t(x / 10), b = 80;  // task bar gradient
        if (x > 1500 && x < 1850 && y > 200 && y < 500) r = uint8_t(rng()), g = uint8_t(rng()), b = uint8_t(rng());
        o[0] = r, o[1] = g, o[2] = b, o[3] = 255;
      }
    }
    return p;
  }();
  return pic;
}

const Bytes& ScreenDIB() {
  static const Bytes dib = EncodeDIB(Screen());
  return dib;
}

const Bytes& ScreenPNG() {
  static const Bytes png = *EncodePNG(Screen(), size_t(1) << 30);
  return png;
}

// ---- libpng alone ---------------------------------------------------------------------

[[noreturn]] void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Quiet(png_structp, png_const_charp) {}

struct Sink {
  Bytes out;
};
void Write(png_structp png, png_bytep data, png_size_t n) {
  auto* s = static_cast<Sink*>(png_get_io_ptr(png));
  s->out.insert(s->out.end(), data, data + n);
}
void Flush(png_structp) {}

bool RefEncodeSteps(png_structp png, png_infop info, Sink& sink, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &sink, Write, Flush);
  png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

size_t RefEncode(const Picture& pic) {
  std::vector<png_bytep> rows(pic.H);
  for (int y = 0; y < pic.H; ++y) rows[y] = const_cast<png_bytep>(&pic.pix[size_t(y) * pic.W * 4]);
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
  png_infop info = png_create_info_struct(png);
  const bool ok = RefEncodeSteps(png, info, sink, rows.data());
  png_destroy_write_struct(&png, &info);
  return ok ? sink.out.size() : 0;
}

struct Source {
  const Bytes* in;
  size_t pos = 0;
};
void Read(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  if (n > s->in->size() - s->pos) png_error(png, "short");
  std::memcpy(out, s->in->data() + s->pos, n);
  s->pos += n;
}

bool RefDecodeSteps(png_structp png, png_infop info, Source& src, std::vector<uint8_t>& pix,
                    std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &src, Read);
  png_read_info(png, info);
  const size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  pix.resize(w * h * 4);
  rows.resize(h);
  for (size_t y = 0; y < h; ++y) rows[y] = &pix[y * w * 4];
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

size_t RefDecode(const Bytes& data) {
  Source src{&data};
  std::vector<uint8_t> pix;
  std::vector<png_bytep> rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
  png_infop info = png_create_info_struct(png);
  const bool ok = RefDecodeSteps(png, info, src, pix, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok ? pix.size() : 0;
}

// ---- Benchmarks -----------------------------------------------------------------------

void BM_DIBToPNG(benchmark::State& state) {
  for (auto _ : state) {
    auto pic = DecodeDIB(ScreenDIB());
    auto png = EncodePNG(*pic, size_t(1) << 30);
    benchmark::DoNotOptimize(png->data());
  }
}

void BM_LibpngEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RefEncode(Screen()));
}

void BM_PNGToDIB(benchmark::State& state) {
  for (auto _ : state) {
    auto pic = DecodePNG(ScreenPNG());
    Bytes dib = EncodeDIB(*pic);
    benchmark::DoNotOptimize(dib.data());
  }
}

void BM_LibpngDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RefDecode(ScreenPNG()));
}

class CountingInjector final : public Injector {
 public:
  void SetMonitor(int64_t) override {}
  void MouseMove(int, int) override { ++calls; }
  void MouseButton(char, bool) override { ++calls; }
  void Wheel(int, int) override { ++calls; }
  void Key(uint16_t, bool, bool) override { ++calls; }
  void Unicode(std::span<const uint16_t>) override { ++calls; }
  uint64_t calls = 0;
};

void BM_InputMessage(benchmark::State& state) {
  // A mix as a console sends it: mostly moves, some keys, buttons and wheel turns.
  const std::vector<std::string> msgs = {
      R"({"k":"mm","x":31000,"y":12000})", R"({"k":"mm","x":31010,"y":12004})",
      R"({"k":"mm","x":31022,"y":12010})", R"({"k":"key","code":"KeyA","d":true})",
      R"({"k":"key","code":"KeyA"})",      R"({"k":"mb","b":"l","d":true})",
      R"({"k":"mb","b":"l"})",             R"({"k":"mw","dy":120})",
  };
  FakeClock clock;
  CountingInjector inj;
  InputHandler h(inj, clock);
  size_t i = 0;
  for (auto _ : state) {
    h.Handle(msgs[i++ % msgs.size()]);
    if (i % 1000 == 0) {
      state.PauseTiming();
      clock.Advance(std::chrono::seconds(1));  // a fresh window: the limiter never refuses
      state.ResumeTiming();
    }
  }
  if (inj.calls != i) state.SkipWithError("a message did not reach the injector");
}

BENCHMARK(BM_DIBToPNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PNGToDIB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputMessage);

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process. Otherwise glibc hands the 8 MB buffers back to the
  // system after every iteration and each run pays for faulting them in again, which on
  // a virtual machine costs more than the conversion itself and hits the conversions
  // (two such buffers) harder than libpng alone (one). Run with --fresh-memory to see it.
  bool fresh = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--fresh-memory") fresh = true;
  }
  if (!fresh) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
  }
  orvanta::bench::TimeKeeper reporter;
  orvanta::bench::Run(argc, argv, reporter);
  std::printf("\nPNG of the 1920x1080 picture: %zu bytes\n", ScreenPNG().size());
  reporter.PrintRatio("DIB to PNG, against libpng encoding alone", "BM_DIBToPNG", "BM_LibpngEncode", "libpng");
  reporter.PrintRatio("PNG to DIB, against libpng decoding alone", "BM_PNGToDIB", "BM_LibpngDecode", "libpng");
  const double input = reporter.ns("BM_InputMessage");
  if (input > 0) std::printf("input message to injector call: %.2f us\n", input / 1e3);
  benchmark::Shutdown();
  return 0;
}
