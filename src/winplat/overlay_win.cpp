// The drawing overlay: a click-through, always-on-top layered window over the monitor
// that input is mapped to, magenta being see-through, on which the technician's strokes
// and pointer mark are painted. Its thread starts with the first drawing call; a 100 ms
// timer drives expiry and repaint, and the window hides while nothing is left to show.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "winplat/native.h"
#include "winplat/overlay.h"
#include "winplat/platform.h"
#include "winplat/window_thread_win.h"

namespace orvanta::winplat {

namespace {

constexpr UINT kMsgWake = WM_APP + 1;
constexpr COLORREF kSeeThrough = RGB(255, 0, 255);

INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
std::atomic<bool> g_started{false};
std::atomic<HWND> g_window{nullptr};
HANDLE g_ready = nullptr;
std::mutex g_mu;  // guards g_model
OverlayModel g_model;

// Under g_mu: follows the input mapping.
void boundsLocked() {
  MonitorTable& t = NativeMonitors();
  const Rect mapping = t.InputMapping();
  std::optional<MonitorEntry> m0;
  if (mapping.w < 2 || mapping.h < 2) {
    t.Refresh();
    m0 = t.Entry(0);
  }
  g_model.SetBounds(OverlayBounds(mapping, m0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
}

void refresh(HWND hwnd) {
  Rect b;
  bool show;
  {
    std::lock_guard lock(g_mu);
    show = g_model.Expire(GetTickCount64());
    b = g_model.Bounds();
  }
  if (show) {
    SetWindowPos(hwnd, HWND_TOPMOST, b.x, b.y, b.w, b.h, SWP_SHOWWINDOW | SWP_NOACTIVATE);
    InvalidateRect(hwnd, nullptr, FALSE);
  } else if (IsWindowVisible(hwnd)) {
    ShowWindow(hwnd, SW_HIDE);
  }
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, client.right, client.bottom);
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  HBRUSH key = CreateSolidBrush(kSeeThrough);
  FillRect(mem, &client, key);
  DeleteObject(key);
  int dpi = static_cast<int>(GetDpiForWindow(hwnd));
  if (dpi <= 0) dpi = 96;
  {
    std::lock_guard lock(g_mu);
    for (const OverlayStroke& s : g_model.Strokes()) {
      HPEN pen = CreatePen(PS_SOLID, MulDiv(5, dpi, 96), OverlayColour(s.colour));
      HGDIOBJ old = SelectObject(mem, pen);
      if (s.points.size() == 1) {
        MoveToEx(mem, s.points[0].first, s.points[0].second, nullptr);
        LineTo(mem, s.points[0].first + 1, s.points[0].second);
      } else {
        std::vector<POINT> pts;
        for (const auto& [x, y] : s.points) pts.push_back({x, y});
        Polyline(mem, pts.data(), static_cast<int>(pts.size()));
      }
      SelectObject(mem, old);
      DeleteObject(pen);
    }
    if (g_model.PointerShown()) {
      HPEN pen = CreatePen(PS_SOLID, MulDiv(4, dpi, 96), OverlayColour(g_model.PointerColour()));
      HGDIOBJ oldPen = SelectObject(mem, pen);
      HGDIOBJ oldBrush = SelectObject(mem, GetStockObject(HOLLOW_BRUSH));
      const auto [x, y] = g_model.Pointer();
      const int r = MulDiv(16, dpi, 96);
      Ellipse(mem, x - r, y - r, x + r, y + r);
      SelectObject(mem, oldBrush);
      SelectObject(mem, oldPen);
      DeleteObject(pen);
    }
  }
  BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldBmp);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_TIMER:
    case kMsgWake:
      refresh(hwnd);
      return 0;
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

DWORD WINAPI overlayThread(LPVOID) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OrvantaOverlay";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                              wc.lpszClassName, L"Orvanta aanwijzen", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (hwnd) {
    SetLayeredWindowAttributes(hwnd, kSeeThrough, 0, LWA_COLORKEY);
    SetTimer(hwnd, 1, 100, nullptr);
  }
  return PublishAndPump(hwnd, g_window, g_ready);
}

BOOL CALLBACK startOverlay(PINIT_ONCE, PVOID, PVOID*) {
  g_started = true;
  StartWindowThread(overlayThread, g_ready);
  return TRUE;
}

// The window, started on first use; nullptr when it cannot be made.
HWND window() {
  InitOnceExecuteOnce(&g_once, startOverlay, nullptr, nullptr);
  return g_window.load();
}

class Overlay final : public agent::Drawer {
 public:
  void DrawPoint(int x, int y, int colour) override {
    HWND hwnd = window();
    if (!hwnd) return;
    {
      std::lock_guard lock(g_mu);
      boundsLocked();
      g_model.Point(x, y, colour, GetTickCount64());
    }
    PostMessageW(hwnd, kMsgWake, 0, 0);
  }

  void DrawLine(std::span<const int> coords, int colour) override {
    if (coords.size() < 2 || coords.size() % 2 != 0 || coords.size() / 2 > kOverlayMaxPoints) return;
    HWND hwnd = window();
    if (!hwnd) return;
    {
      std::lock_guard lock(g_mu);
      boundsLocked();
      g_model.Line(coords, colour, GetTickCount64());
    }
    PostMessageW(hwnd, kMsgWake, 0, 0);
  }

  void DrawClear() override {
    if (!g_started.load()) return;  // nothing drawn yet: no window made for it
    HWND hwnd = g_window.load();
    if (!hwnd) return;
    {
      std::lock_guard lock(g_mu);
      g_model.Clear();
    }
    PostMessageW(hwnd, kMsgWake, 0, 0);
  }
};

}  // namespace

agent::Drawer* Platform::GetDrawer() {
  static Overlay overlay;
  return &overlay;
}

}  // namespace orvanta::winplat
