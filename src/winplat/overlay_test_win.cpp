// The drawing overlay against Wine: no window before the first drawing, then shown over
// the mapped monitor while a stroke is held, and hidden after a clear.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "winplat/native.h"
#include "winplat/platform.h"

namespace orvanta::winplat {
namespace {

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(WinOverlay, ShownOverTheMappedMonitorWhileSomethingIsDrawn) {
  auto p = Platform::New();
  agent::Drawer* d = p->GetDrawer();
  ASSERT_NE(d, nullptr);
  d->DrawClear();
  EXPECT_EQ(FindWindowW(L"OrvantaOverlay", nullptr), nullptr);

  p->GetInjector().SetMonitor(0);
  const int line[] = {0, 0, 65535, 65535};
  d->DrawLine(line, 0);
  HWND w = FindWindowW(L"OrvantaOverlay", L"Orvanta aanwijzen");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(w) != 0; }));
  const auto monitors = p->Monitors();
  ASSERT_FALSE(monitors.empty());
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, monitors[0].W);
  EXPECT_EQ(r.bottom - r.top, monitors[0].H);
  EXPECT_EQ(GetWindowLongW(w, GWL_EXSTYLE) & (WS_EX_TRANSPARENT | WS_EX_NOACTIVATE), WS_EX_TRANSPARENT | WS_EX_NOACTIVATE);

  d->DrawClear();
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(w) == 0; }));
}

}  // namespace
}  // namespace orvanta::winplat
