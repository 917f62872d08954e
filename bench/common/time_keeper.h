#pragma once
// A console reporter that keeps each benchmark's time per iteration (nanoseconds) for
// every repetition, so that a benchmark program can print its ratios at the end.
//
// A ratio is always "time over reference time" (below 1 means faster than the
// reference). It is computed per repetition: repetition k of the benchmark over
// repetition k of its reference, and the program prints the median and the spread (the
// smallest and the largest) of those ratios. Run() asks for repetitions and random
// interleaving unless the command line chooses otherwise, so that a drift of the machine
// during the run moves both sides alike instead of one of them. Benchmarks only.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::bench {

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      ns_[r.run_name.function_name].push_back(r.GetAdjustedRealTime() * Multiplier(r.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The benchmark's median time per iteration in nanoseconds; 0 when it did not run.
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : Median(it->second);
  }

  struct Ratio {
    double median = 0, low = 0, high = 0;
    size_t pairs = 0;  // 0 when either side did not run
  };

  // Time of `name` over time of `reference`, per paired repetition.
  Ratio ratio(const std::string& name, const std::string& reference) const {
    auto a = ns_.find(name), b = ns_.find(reference);
    if (a == ns_.end() || b == ns_.end()) return {};
    std::vector<double> r;
    for (size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i) {
      if (b->second[i] > 0) r.push_back(a->second[i] / b->second[i]);
    }
    if (r.empty()) return {};
    auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    return {Median(r), *lo, *hi, r.size()};
  }

  // Prints one ratio line: "<what>: time ratio 1.08 (median of 9 pairs, spread 1.02-1.15;
  // below 1 is faster than <reference text>)" and the goal when there is one.
  void PrintRatio(std::string_view what, const std::string& name, const std::string& reference,
                  std::string_view reference_text, double goal = 0) const {
    const Ratio r = ratio(name, reference);
    if (r.pairs == 0) return;
    std::printf("%.*s: time ratio %.2f (median of %zu pairs, spread %.2f-%.2f; below 1 is faster than %.*s)",
                static_cast<int>(what.size()), what.data(), r.median, r.pairs, r.low, r.high,
                static_cast<int>(reference_text.size()), reference_text.data());
    if (goal > 0) std::printf(", goal at most %.2f", goal);
    std::printf("\n");
  }

 private:
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static double Multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  std::map<std::string, std::vector<double>> ns_;
};

// Initialises the benchmark library with repetitions and random interleaving as
// defaults (flags on the command line win) and runs every selected benchmark through
// `keeper`.
inline void Run(int argc, char** argv, TimeKeeper& keeper, int repetitions = 9) {
  std::vector<std::string> extra;
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    }
    return false;
  };
  if (!given("--benchmark_repetitions")) extra.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
  if (!given("--benchmark_enable_random_interleaving")) extra.push_back("--benchmark_enable_random_interleaving=true");
  if (!given("--benchmark_min_time")) extra.push_back("--benchmark_min_time=0.1");
  std::vector<char*> args(argv, argv + argc);
  for (std::string& e : extra) args.push_back(e.data());
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks(&keeper);
}

}  // namespace orvanta::bench
