// Input injection with SendInput on the calling thread. Failures show only in the
// counters.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "winplat/native.h"
#include "winplat/platform.h"

namespace orvanta::winplat {

namespace {

std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_failed{0};
std::atomic<uint32_t> g_lastErr{0};

void send(std::vector<INPUT>& in) {
  if (in.empty()) return;
  const UINT n = SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  g_sent.fetch_add(1);
  if (n != in.size()) {
    g_failed.fetch_add(1);
    g_lastErr.store(GetLastError());
  }
}

INPUT mouse(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT i{};
  i.type = INPUT_MOUSE;
  i.mi.dx = dx;
  i.mi.dy = dy;
  i.mi.mouseData = data;
  i.mi.dwFlags = flags;
  return i;
}

INPUT key(WORD scan, DWORD flags) {
  INPUT i{};
  i.type = INPUT_KEYBOARD;
  i.ki.wScan = scan;
  i.ki.dwFlags = flags;
  return i;
}

}  // namespace

agent::InputStats NativeInputStats() {
  const Rect m = NativeMonitors().InputMapping();
  return {g_sent.load(), g_failed.load(), g_lastErr.load(), m.w, m.h};
}

void Injector::SetMonitor(int64_t i) { NativeMonitors().SetInputMonitor(i); }

void Injector::MouseMove(int x, int y) {
  const Rect v{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
               GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  const auto a = NativeMonitors().MapMove(x, y, v);
  if (!a) return;
  std::vector<INPUT> in{mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE,
                              static_cast<LONG>(a->dx), static_cast<LONG>(a->dy))};
  send(in);
}

void Injector::MouseButton(char b, bool down) {
  static constexpr DWORD kDown[] = {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_MIDDLEDOWN};
  static constexpr DWORD kUp[] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_RIGHTUP, MOUSEEVENTF_MIDDLEUP};
  const int index = b == 'l' ? 0 : b == 'r' ? 1 : b == 'm' ? 2 : -1;
  if (index < 0) return;
  std::vector<INPUT> in{mouse(down ? kDown[index] : kUp[index])};
  send(in);
}

void Injector::Wheel(int dx, int dy) {
  std::vector<INPUT> in;
  if (dy != 0) in.push_back(mouse(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-dy)));
  if (dx != 0) in.push_back(mouse(MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(dx)));
  send(in);
}

void Injector::Key(uint16_t code, bool extended, bool down) {
  DWORD flags = KEYEVENTF_SCANCODE;
  if (extended) flags |= KEYEVENTF_EXTENDEDKEY;
  if (!down) flags |= KEYEVENTF_KEYUP;
  std::vector<INPUT> in{key(code, flags)};
  // The virtual key of the scan code as well: Windows goes by the scan code alone, a
  // system that does not map it (Wine) by the virtual key.
  in[0].ki.wVk = static_cast<WORD>(MapVirtualKeyW(extended ? 0xE000u | code : code, MAPVK_VSC_TO_VK_EX));
  send(in);
}

void Injector::Unicode(std::span<const uint16_t> units) {
  const size_t n = std::min<size_t>(units.size(), 128);
  std::vector<INPUT> in;
  in.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    in.push_back(key(units[i], KEYEVENTF_UNICODE));
    in.push_back(key(units[i], KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
  }
  send(in);
}

}  // namespace orvanta::winplat
