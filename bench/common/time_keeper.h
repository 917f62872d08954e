#pragma once
// A console reporter that also keeps each benchmark's time per iteration (nanoseconds),
// so that a benchmark program can print its ratios at the end: a single run's time, or
// the median when repetitions are asked for. Benchmarks only.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace orvanta::bench {

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median) {
        ns_[r.run_name.function_name] = r.GetAdjustedRealTime() * Multiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The benchmark's time per iteration in nanoseconds; 0 when it did not run.
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  static double Multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  std::map<std::string, double> ns_;
};

}  // namespace orvanta::bench
