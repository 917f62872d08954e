// Bulk binary transfer over one reliable data channel, received by an aiortc console on
// loopback: sent by our stack (rtc_answerer), and, as the reference in the same run, sent
// by a second aiortc connection. Reports MB/s for both and ours divided by the reference.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// Runs the console script and returns the seconds it measured at the receiver.
double RunConsole(const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + OV_BULK_CONSOLE + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("console not started");
  unsigned long long bytes = 0;
  double seconds = 0;
  int n = std::fscanf(p, "%llu %lf", &bytes, &seconds);
  int rc = pclose(p);
  if (n != 2 || rc != 0 || seconds <= 0) throw std::runtime_error("console failed: " + cmd);
  return seconds;
}

void BM_BulkTransferToAiortc(benchmark::State& state) {
  const auto total = static_cast<unsigned long long>(state.range(0));
  double ours = 0, reference = 0;
  for (auto _ : state) {
    double s = RunConsole("ours " + std::to_string(total) + " " + OV_RTC_ANSWERER);
    state.SetIterationTime(s);
    ours += s;
    reference += RunConsole("aiortc " + std::to_string(total));
  }
  double bytes = double(total) * double(state.iterations());
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["aiortc_MBps"] = bytes / reference / 1e6;
  state.counters["ratio"] = reference / ours;
  state.SetBytesProcessed(int64_t(bytes));
}

BENCHMARK(BM_BulkTransferToAiortc)->Arg(10'000'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
