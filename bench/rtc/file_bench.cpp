// A file fetched through the agent's file channel by an aiortc console, against plain bulk
// on one reliable data channel to the same console on the same path, in the same run
// (paired repetitions, random interleaving):
//
// - file get: the agent's session (session_answerer, over our stack) holds a 10 MB file;
//   the console asks for it on the channel "file" and times the request to the download's
//   end (file_console.py). The session's video runs at its least meanwhile.
// - plain bulk: our answerer (rtc_answerer) sends the same 10 MB in 16 KiB messages on one
//   reliable channel to the same console (bulk_console.py).
//
// Both receivers are Python, so both figures are bounded by the Python receiver; the ratio
// shows what the file channel adds over the bare data channel. The consoles run in a
// private network namespace of their own, on loopback; each repetition starts its
// processes afresh.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/common/time_keeper.h"
#include "bench/rtc/console_script.h"

namespace {

using orvanta::bench::BulkSeconds;
using orvanta::bench::Timed;

constexpr unsigned long long kBytes = 10'000'000;

void BM_FileGetToAiortc(benchmark::State& state) {
  Timed(state, [] { return BulkSeconds(OV_FILE_CONSOLE, std::to_string(kBytes) + " " + OV_SESSION_ANSWERER); });
}
void BM_BulkToAiortc(benchmark::State& state) {
  Timed(state, [] { return BulkSeconds(OV_BULK_CONSOLE, "ours " + std::to_string(kBytes) + " " + OV_RTC_ANSWERER); });
}

BENCHMARK(BM_FileGetToAiortc)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkToAiortc)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeKeeper keeper;
  orvanta::bench::Run(argc, argv, keeper, 7);
  auto mbps = [&](const char* name) {
    double ns = keeper.ns(name);
    return ns > 0 ? kBytes / ns * 1e3 : 0;
  };
  std::printf("\nmedians (10 MB, bounded by the Python receiver):\n");
  std::printf("  file get to aiortc: %.1f MB/s\n", mbps("BM_FileGetToAiortc"));
  std::printf("  plain data-channel bulk to aiortc: %.1f MB/s\n", mbps("BM_BulkToAiortc"));
  // Throughput at least 0.8 times the plain channel's: time at most 1/0.8.
  keeper.PrintRatio("file get to aiortc", "BM_FileGetToAiortc", "BM_BulkToAiortc",
                    "plain bulk on one data channel", 1 / 0.8);
  return 0;
}
