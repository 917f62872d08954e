// The privacy screen: one opaque black window over all monitors, kept out of screen
// capture, telling the local user how to get the computer back. It lives on a thread of
// its own; callers post a request and wait (at most 3 s) for the window's answer. The
// keyboard hook hides it on a local Esc release without waiting.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "winplat/native.h"
#include "winplat/platform.h"
#include "winplat/window_thread_win.h"
#include "winplat/privacy.h"

namespace orvanta::winplat {

namespace {

constexpr UINT kMsgShow = WM_APP + 1;
constexpr UINT kMsgHideAnswer = WM_APP + 2;
constexpr UINT kMsgHide = WM_APP + 3;
constexpr DWORD kAffinityExclude = 0x11;  // WDA_EXCLUDEFROMCAPTURE
constexpr DWORD kAnswerMs = 3000;

constexpr int kNoWindow = -1;
constexpr int kNoAnswer = -2;
constexpr int kRefused = -3;
constexpr int kUnconfirmed = -4;
constexpr int kUnsupported = -5;

constexpr wchar_t kText[] =
    L"KESTAMIR werkt op afstand aan deze pc.\n\nHet scherm is even afgeschermd en uw muis en toetsenbord zijn "
    L"geblokkeerd.\nDruk op Esc om alles terug te krijgen.";

INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
std::atomic<HWND> g_window{nullptr};
HANDLE g_ready = nullptr;
HANDLE g_answer = nullptr;  // auto reset
std::atomic<int> g_showResult{0};
std::mutex g_mu;  // one request at a time

bool supported() {
  if (CurrentSystemSeams().privacy) return true;
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  if (!nt) return false;
  auto get = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(nt, "RtlGetVersion")));
  if (!get) return false;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (get(&v) != 0) return false;
  return PrivacySupported(v.dwMajorVersion, v.dwBuildNumber);
}

void cover(HWND hwnd) {
  SetWindowPos(hwnd, HWND_TOPMOST, GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
               GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
               SWP_SHOWWINDOW | SWP_NOACTIVATE);
  InvalidateRect(hwnd, nullptr, TRUE);
}

struct PaintCtx {
  HDC dc;
};

BOOL CALLBACK paintMonitor(HMONITOR, HDC, LPRECT r, LPARAM lp) {
  HDC dc = reinterpret_cast<PaintCtx*>(lp)->dc;
  const Rect m{r->left, r->top, r->right - r->left, r->bottom - r->top};
  const Rect box = PrivacyTextBox(m);
  RECT measure{box.x, box.y, box.x + box.w, box.y + box.h};
  constexpr UINT kFlags = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;
  DrawTextW(dc, kText, -1, &measure, kFlags | DT_CALCRECT);
  const Rect t = PrivacyTextCentred(m, measure.bottom - measure.top);
  RECT place{t.x, t.y, t.x + t.w, t.y + t.h};
  DrawTextW(dc, kText, -1, &place, kFlags);
  return TRUE;
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  UINT dpi = GetDpiForWindow(hwnd);
  if (dpi == 0) dpi = 96;
  HFONT font = CreateFontW(-MulDiv(26, static_cast<int>(dpi), 96), 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, RGB(255, 255, 255));
  SetBkMode(dc, TRANSPARENT);
  PaintCtx ctx{dc};
  EnumDisplayMonitors(dc, nullptr, paintMonitor, reinterpret_cast<LPARAM>(&ctx));
  if (old) SelectObject(dc, old);
  if (font) DeleteObject(font);
  EndPaint(hwnd, &ps);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kMsgShow: {
      int result = kRefused;
      if (SetWindowDisplayAffinity(hwnd, kAffinityExclude) || CurrentSystemSeams().privacy) {
        DWORD got = 0;
        result = GetWindowDisplayAffinity(hwnd, &got) && got == kAffinityExclude ? 0 : kUnconfirmed;
        if (CurrentSystemSeams().privacy) result = 0;
        if (result == 0) cover(hwnd);
      }
      g_showResult = result;
      SetEvent(g_answer);
      return 0;
    }
    case kMsgHideAnswer:
      ShowWindow(hwnd, SW_HIDE);
      SetEvent(g_answer);
      return 0;
    case kMsgHide:
      ShowWindow(hwnd, SW_HIDE);
      return 0;
    case WM_DISPLAYCHANGE:
      if (IsWindowVisible(hwnd)) cover(hwnd);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    case WM_PAINT:
      paint(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

DWORD WINAPI privacyThread(LPVOID) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"OrvantaPrivacy";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                              wc.lpszClassName, L"Orvanta privacymodus", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (hwnd) SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
  return PublishAndPump(hwnd, g_window, g_ready);
}

BOOL CALLBACK startPrivacy(PINIT_ONCE, PVOID, PVOID*) {
  g_answer = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_answer) StartWindowThread(privacyThread, g_ready);
  return TRUE;
}

int show(bool on) {
  if (on && !supported()) return kUnsupported;
  InitOnceExecuteOnce(&g_once, startPrivacy, nullptr, nullptr);
  HWND hwnd = g_window.load();
  if (!hwnd) return kNoWindow;
  std::lock_guard lock(g_mu);
  ResetEvent(g_answer);
  if (!PostMessageW(hwnd, on ? kMsgShow : kMsgHideAnswer, 0, 0)) return kNoWindow;
  if (WaitForSingleObject(g_answer, kAnswerMs) != WAIT_OBJECT_0) {
    // The show is still queued and may yet cover the screen after the caller took it
    // as failed (and no one would hide it then): a hide goes behind it.
    if (on) PostMessageW(hwnd, kMsgHide, 0, 0);
    return kNoAnswer;
  }
  if (!on) return 0;
  const int result = g_showResult.load();
  if (result != 0) PostMessageW(hwnd, kMsgHide, 0, 0);
  return result;
}

}  // namespace

void HidePrivacyScreen() {
  if (HWND hwnd = g_window.load()) PostMessageW(hwnd, kMsgHide, 0, 0);
}

bool Platform::CanPrivacy() { return supported(); }

Error Platform::SetPrivacyScreen(bool on) {
  const int r = show(on);
  if (r != 0) return Error("privacymodus lukt niet (" + std::to_string(r) + ")");
  return Error();
}

}  // namespace orvanta::winplat
