#pragma once
// The process's CPU load between two readings.

#include <cstdint>
#include <mutex>

namespace orvanta::winplat {

class CpuMeter {
 public:
  // now_ns: wall-clock time; proc_ns: the process's kernel plus user time; cpus: the
  // number of logical processors. Returns the load in percent since the previous
  // reading (not clamped); 0 for the first reading and when no wall time passed.
  double Sample(int64_t now_ns, int64_t proc_ns, int cpus);

 private:
  std::mutex mu_;
  int64_t lastCPU_ = 0;  // 0 before the first reading
  int64_t lastProc_ = 0;
};

}  // namespace orvanta::winplat
