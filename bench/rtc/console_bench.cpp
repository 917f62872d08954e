// Our answering stack against real consoles, each beside the console's own stack in the
// same run (paired repetitions, random interleaving):
//
// - bulk to aiortc: our answerer (rtc_answerer) sends 10 MB in 16 KiB messages on one
//   reliable channel to an aiortc console; the reference is a second aiortc process in our
//   place. Both are bounded by the Python receiver.
// - bulk to Chromium: the same towards headless Chromium (20 MB); the reference is a
//   second peer connection of the same page sending the same way.
// - set-up with Chromium as the console: timed in the page from the moment its offer exists
//   to the seventh channel's open event; the reference is the same set-up between two peer
//   connections of the page. Both are signalled alike: the page hands its offer and
//   candidates out through a DevTools binding and takes the answer and the answerer's
//   candidates back through Runtime.evaluate (ours answers in its own process, Chromium's
//   own answering connection in the page), so both pay the same hop out of the page and
//   back. `chromium_bench.py timeline <runs> <answerer>` shows where the time goes.
// - uploads: aiortc and Chromium send the same amounts to our answerer (console to
//   program), against our answerer sending to them. When the Windows build's answerer is
//   there (the windows preset's tree, or OV_WINE_ANSWERER), Chromium's both directions also
//   with it under Wine.
//
// The consoles run in a private network namespace of their own, on loopback and a veth
// pair inside it. Each repetition starts its processes afresh. The figures and ratios
// (time over the reference's time) are printed at the end, with the loopback figures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/time_keeper.h"
#include "bench/rtc/console_script.h"

std::vector<double>& OursPerCpu();  // loopback_bench.cpp: MB per processor second, per repetition

namespace {

using orvanta::bench::BulkSeconds;
using orvanta::bench::RunScript;
using orvanta::bench::Timed;

constexpr unsigned long long kAiortcBytes = 10'000'000;
constexpr unsigned long long kChromiumBytes = 20'000'000;
constexpr size_t kLoopbackBytes = 48 * 1024 * 1024;  // as loopback_bench.cpp sends

void BM_BulkToAiortc_Ours(benchmark::State& state) {
  Timed(state, [] { return BulkSeconds(OV_BULK_CONSOLE, "ours " + std::to_string(kAiortcBytes) + " " + OV_RTC_ANSWERER); });
}
void BM_BulkToAiortc_Aiortc(benchmark::State& state) {
  Timed(state, [] { return BulkSeconds(OV_BULK_CONSOLE, "aiortc " + std::to_string(kAiortcBytes)); });
}
void BM_BulkToChromium_Ours(benchmark::State& state) {
  Timed(state, [] {
    return BulkSeconds(OV_CHROMIUM_BENCH, "bulk-ours " + std::to_string(kChromiumBytes) + " " + OV_RTC_ANSWERER);
  });
}
void BM_BulkToChromium_Chromium(benchmark::State& state) {
  Timed(state, [] { return BulkSeconds(OV_CHROMIUM_BENCH, "bulk-chromium " + std::to_string(kChromiumBytes)); });
}

void BM_UploadFromAiortc_Ours(benchmark::State& state) {
  Timed(state, [] { return BulkSeconds(OV_BULK_CONSOLE, "upload " + std::to_string(kAiortcBytes) + " " + OV_RTC_ANSWERER); });
}
void BM_UploadFromChromium_Ours(benchmark::State& state) {
  Timed(state, [] {
    return BulkSeconds(OV_CHROMIUM_BENCH, "upload-ours " + std::to_string(kChromiumBytes) + " " + OV_RTC_ANSWERER);
  });
}

// The Windows build's answerer, run under Wine in a copy of the Wine prefix (WINEPREFIX,
// or the one scripts/wine-prefix makes by default); empty when either is missing.
const std::string& WineAnswerer() {
  static const std::string path = [] {
    const char* given = std::getenv("OV_WINE_ANSWERER");
    const char* prefix = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    std::string p = given && *given ? given : OV_WINE_ANSWERER;
    std::string wine = prefix && *prefix ? prefix : std::string(home ? home : "") + "/.cache/orvanta/wineprefix";
    return std::filesystem::exists(p) && std::filesystem::exists(wine) ? p : std::string();
  }();
  return path;
}
void BM_UploadFromChromium_Wine(benchmark::State& state) {
  Timed(state, [] {
    return BulkSeconds(OV_CHROMIUM_BENCH, "upload-ours " + std::to_string(kChromiumBytes) + " " + WineAnswerer());
  });
}
void BM_BulkToChromium_Wine(benchmark::State& state) {
  Timed(state, [] {
    return BulkSeconds(OV_CHROMIUM_BENCH, "bulk-ours " + std::to_string(kChromiumBytes) + " " + WineAnswerer());
  });
}

// "<open seconds> <answer seconds> <connected seconds>"; the stages go to stderr.
double SetupSeconds(const std::string& args) {
  std::string line;
  double open = RunScript(OV_CHROMIUM_BENCH, args, &line);
  std::fprintf(stderr, "  %s: open, answer, connected (s): %s", args.substr(0, args.find(' ')).c_str(), line.c_str());
  return open;
}
void BM_SetupWithChromium_Ours(benchmark::State& state) {
  Timed(state, [] { return SetupSeconds(std::string("setup-ours ") + OV_RTC_ANSWERER); });
}
void BM_SetupWithChromium_Chromium(benchmark::State& state) {
  Timed(state, [] { return SetupSeconds("setup-chromium"); });
}

#define CONSOLE_BENCH(fn) BENCHMARK(fn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
CONSOLE_BENCH(BM_BulkToAiortc_Ours);
CONSOLE_BENCH(BM_BulkToAiortc_Aiortc);
CONSOLE_BENCH(BM_BulkToChromium_Ours);
CONSOLE_BENCH(BM_BulkToChromium_Chromium);
CONSOLE_BENCH(BM_SetupWithChromium_Ours);
CONSOLE_BENCH(BM_SetupWithChromium_Chromium);
CONSOLE_BENCH(BM_UploadFromAiortc_Ours);
CONSOLE_BENCH(BM_UploadFromChromium_Ours);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeKeeper keeper;
  if (!WineAnswerer().empty()) {
    using Fn = void (*)(benchmark::State&);
    for (auto [name, fn] : {std::pair<const char*, Fn>{"BM_UploadFromChromium_Wine", BM_UploadFromChromium_Wine},
                            std::pair<const char*, Fn>{"BM_BulkToChromium_Wine", BM_BulkToChromium_Wine}}) {
      benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
  }
  orvanta::bench::Run(argc, argv, keeper, 7);
  auto mbps = [&](const char* name, double bytes) {
    double ns = keeper.ns(name);
    return ns > 0 ? bytes / ns * 1e3 : 0;
  };
  auto ms = [&](const char* name) { return keeper.ns(name) / 1e6; };
  std::printf("\nmedians:\n");
  std::printf("  ours to ours, loopback, 64 KiB messages: %.1f MB/s (goal at least 100)\n",
              mbps("BM_OursToOurs", kLoopbackBytes));
  if (auto v = OursPerCpu(); !v.empty()) {
    std::sort(v.begin(), v.end());
    std::printf("    that is %.1f MB per second of processor time for both ends together\n", v[v.size() / 2]);
  }
  std::printf("  plain UDP datagrams, loopback: %.1f MB/s\n", mbps("BM_UdpFloor", kLoopbackBytes));
  std::printf("  ours to aiortc: %.1f MB/s, aiortc to aiortc: %.1f MB/s (both bounded by the Python receiver)\n",
              mbps("BM_BulkToAiortc_Ours", kAiortcBytes), mbps("BM_BulkToAiortc_Aiortc", kAiortcBytes));
  std::printf("  ours to Chromium: %.1f MB/s, Chromium to Chromium: %.1f MB/s (16 KiB messages)\n",
              mbps("BM_BulkToChromium_Ours", kChromiumBytes), mbps("BM_BulkToChromium_Chromium", kChromiumBytes));
  std::printf("  set-up, offer to seven channels open: ours %.1f ms, Chromium's own %.1f ms\n",
              ms("BM_SetupWithChromium_Ours"), ms("BM_SetupWithChromium_Chromium"));
  std::printf("  console to program: aiortc to ours %.1f MB/s, Chromium to ours %.1f MB/s\n",
              mbps("BM_UploadFromAiortc_Ours", kAiortcBytes), mbps("BM_UploadFromChromium_Ours", kChromiumBytes));
  if (WineAnswerer().empty()) {
    std::printf("  under Wine: not run (needs the Windows build's answerer, or OV_WINE_ANSWERER, and a Wine prefix)\n");
  } else {
    std::printf("  under Wine: Chromium to ours %.1f MB/s, ours to Chromium %.1f MB/s\n",
                mbps("BM_UploadFromChromium_Wine", kChromiumBytes), mbps("BM_BulkToChromium_Wine", kChromiumBytes));
  }
  keeper.PrintRatio("ours to ours", "BM_OursToOurs", "BM_UdpFloor", "plain UDP datagrams of the same size");
  keeper.PrintRatio("ours to aiortc", "BM_BulkToAiortc_Ours", "BM_BulkToAiortc_Aiortc", "aiortc sending");
  // Throughput at least 0.8 times Chromium's: time at most 1/0.8.
  keeper.PrintRatio("ours to Chromium", "BM_BulkToChromium_Ours", "BM_BulkToChromium_Chromium", "Chromium sending",
                    1 / 0.8);
  keeper.PrintRatio("console to program, aiortc", "BM_UploadFromAiortc_Ours", "BM_BulkToAiortc_Ours",
                    "program to console");
  keeper.PrintRatio("console to program, Chromium", "BM_UploadFromChromium_Ours", "BM_BulkToChromium_Ours",
                    "program to console");
  keeper.PrintRatio("console to program under Wine", "BM_UploadFromChromium_Wine", "BM_BulkToChromium_Wine",
                    "program to console under Wine");
  keeper.PrintRatio("console to program under Wine", "BM_UploadFromChromium_Wine", "BM_UploadFromChromium_Ours",
                    "the native program");
  keeper.PrintRatio("set-up with Chromium", "BM_SetupWithChromium_Ours", "BM_SetupWithChromium_Chromium",
                    "Chromium's own set-up", 1.0);
  return 0;
}
