#include "winplat/cpu_meter.h"

namespace orvanta::winplat {

double CpuMeter::Sample(int64_t now_ns, int64_t proc_ns, int cpus) {
  int64_t wall = 0;
  int64_t busy = 0;
  {
    std::lock_guard lock(mu_);
    if (lastCPU_ == 0) {
      lastCPU_ = now_ns;
      lastProc_ = proc_ns;
      return 0;
    }
    wall = now_ns - lastCPU_;
    busy = proc_ns - lastProc_;
    lastCPU_ = now_ns;
    lastProc_ = proc_ns;
  }
  if (wall <= 0 || cpus <= 0) return 0;
  return 100.0 * (static_cast<double>(busy) / 1e9) / ((static_cast<double>(wall) / 1e9) * cpus);
}

}  // namespace orvanta::winplat
