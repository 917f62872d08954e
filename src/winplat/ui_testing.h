#pragma once
// Helpers of the window tests.

#include <chrono>
#include <thread>

#include "winplat/ui_model.h"

namespace orvanta::winplat {

// Waits (real time, up to ten seconds) until the model is in mode m.
inline bool WaitForMode(UiModel& model, int m) {
  for (int i = 0; i < 2000; ++i) {
    if (model.mode() == m) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace orvanta::winplat
