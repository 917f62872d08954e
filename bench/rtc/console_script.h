#pragma once
// Runs a console script of this folder from a benchmark and takes its timing line.
// Benchmarks only.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orvanta::bench {

// Runs a console script and returns the first number it prints (seconds); the rest of
// its line goes to `rest`.
inline double RunScript(const std::string& script, const std::string& args, std::string* rest = nullptr) {
  std::string cmd = std::string("/usr/bin/python3 ") + script + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("console not started");
  char line[256] = {};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  int rc = pclose(p);
  if (!got || rc != 0) throw std::runtime_error("console failed: " + cmd);
  if (rest) *rest = line;
  return std::strtod(line, nullptr);
}

// A script that prints "<bytes> <seconds>": the seconds.
inline double BulkSeconds(const std::string& script, const std::string& args) {
  std::string line;
  RunScript(script, args, &line);
  double bytes = 0, seconds = 0;
  if (std::sscanf(line.c_str(), "%lf %lf", &bytes, &seconds) != 2 || seconds <= 0) {
    throw std::runtime_error("no time from the console: " + line);
  }
  return seconds;
}

// One iteration per repetition, timed by `run` (seconds); a failure skips the benchmark.
inline void Timed(benchmark::State& state, double (*run)()) {
  for (auto _ : state) {
    try {
      state.SetIterationTime(run());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

}  // namespace orvanta::bench
