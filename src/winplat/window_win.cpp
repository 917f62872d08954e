// The window thread and the main window: the check code, the consent question with its
// countdown, the session bar, the ended state and the retry question. Only this thread
// touches the windows; it arranges from the window state (UiModel) and hands the user's
// clicks back to it.
#include <algorithm>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "winplat/ui_win.h"

#include <commctrl.h>  // BCM_SETSHIELD

namespace orvanta::winplat {

namespace {

// COLORREF values, read as 0x00BBGGRR; WM_CTLCOLORSTATIC picks one of the text colours per
// control, and the strip colour fills the band at the top.
constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kTitleColour = 0x9F4D40;
constexpr COLORREF kCountdownColour = 0x70504B;
constexpr COLORREF kTextColour = 0x361A17;
constexpr COLORREF kStripColour = 0x09A4F4;
// Id of the one-second timer set when the window starts.
constexpr UINT_PTR kTimer = 1;

// The window thread's own state.
struct MainWindow {
  // Made on the window thread at start and never deleted.
  HBRUSH strip = nullptr;
  // Indices match ov_ui_font's which; replaced whenever the DPI changes.
  HFONT fonts[4] = {};  // 17 px semibold, 40 px bold, 15 px, 13 px
  HICON icon = nullptr;
  // Only an icon loaded from the program is destroyed; the stock fallback is shared.
  bool iconOwned = false;
};
MainWindow g_win;

// The start-up's state, under its own lock: whether the window thread has published its
// window or the starter gave up waiting for it.
std::mutex g_startMu;
// Set once a start has published the window; later starts return at once.
bool g_started = false;
// Tells a window thread that finishes after its starter gave up to destroy its windows.
bool g_abandoned = false;
// The model's hooks are set once; read and written only under the starter's own mutex.
bool g_hooked = false;

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

// Pixels at the window's current DPI.
int S(int n) { return Scale(n, Handles().dpi); }

HWND item(int id) { return GetDlgItem(Handles().main, id); }

void setFont(HWND hwnd, HFONT font) {
  if (hwnd != nullptr) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

}  // namespace

// The window thread runs until the process ends, so what it uses is never destroyed (not
// even by the static destructors that run while it may still be drawing).
WindowHandles& Handles() {
  static WindowHandles* h = new WindowHandles;
  return *h;
}

UiModel& WindowModel() {
  static UiModel* model = new UiModel;
  return *model;
}

// The nearest monitor's work area; when that fails, 1024 x 768 at the origin.
Rect WorkArea(HWND hwnd) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  RECT r{0, 0, 1024, 768};
  if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) r = mi.rcWork;
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Which is clamped to 0-3, so an out-of-range index takes the nearest font. The caller owns and
// deletes the font.
HFONT ov_ui_font(int which, int dpi) {
  const int heights[4] = {17, 40, 15, 13};
  const int weights[4] = {600, 700, 400, 400};
  which = std::clamp(which, 0, 3);
  return CreateFontW(-Scale(heights[which], dpi), 0, 0, 0, weights[which], FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

namespace {

// Calls f(dc) with the font `which` at dpi selected into a memory DC; false when there is
// none.
template <typename F>
bool withFont(int which, int dpi, F f) {
  // A memory DC compatible with the screen, for measuring only.
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = ov_ui_font(which, dpi);
  const bool ok = dc != nullptr && font != nullptr;
  if (ok) {
    HGDIOBJ old = SelectObject(dc, font);
    f(dc);
    SelectObject(dc, old);
  }
  // Each is freed if it was made, even when the other failed.
  if (font != nullptr) DeleteObject(font);
  if (dc != nullptr) DeleteDC(dc);
  return ok;
}

// With DT_CALCRECT and a zero-height rectangle, DrawTextW only widens the bottom (and right) to
// fit the text wrapped at width.
SIZE drawnSize(HDC dc, const std::u16string& text, int width) {
  RECT r{0, 0, width, 0};
  DrawTextW(dc, W(text), static_cast<int>(text.size()), &r, kStaticText | DT_CALCRECT);
  return {r.right - r.left, r.bottom - r.top};
}

}  // namespace

SIZE ov_ui_measure(std::u16string_view text, int which, int width, int dpi) {
  SIZE size{0, 0};
  // Stays 0 x 0 when no DC or font could be made.
  withFont(which, dpi, [&](HDC dc) { size = drawnSize(dc, std::u16string(text), width); });
  return size;
}

// Breaks over-long words by asking how many UTF-16 units of a piece fit in width, then returns the
// height of the wrapped text; 0 when nothing could be measured.
int ov_ui_wrap(std::u16string& text, int width, int dpi) {
  int height = 0;
  withFont(2, dpi, [&](HDC dc) {
    text = BreakLongWords(text, [&](std::u16string_view piece) {
      const std::u16string s(piece);
      INT fit = 0;
      SIZE whole{};
      // A negative width is measured as 0.
      if (!GetTextExtentExPointW(dc, W(s), static_cast<int>(s.size()), std::max(width, 0), &fit, nullptr, &whole)) {
        return s.size();  // unmeasured: left whole
      }
      // fit is the count of characters whose extents lie within width.
      return static_cast<size_t>(std::max(fit, 0));
    });
    height = static_cast<int>(drawnSize(dc, text, width).cy);
  });
  return height;
}

Room ov_ui_room(const Rect& work, int dpi) {
  // The frame size of a style, from an empty client rectangle, taken from the work area; at least
  // 1 pixel either way.
  const auto client = [&](DWORD style, DWORD ex) {
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, style, FALSE, ex, static_cast<UINT>(dpi));
    return std::pair{std::max(1, work.w - static_cast<int>(frame.right - frame.left)),
                     std::max(1, work.h - static_cast<int>(frame.bottom - frame.top))};
  };
  Room room;
  std::tie(room.dialogW, room.dialogH) = client(kDialogStyle, 0);
  std::tie(room.barW, room.barH) = client(kBarStyle, kBarExStyle);
  return room;
}

// Fonts for the current DPI; the old ones are deleted once nothing uses them.
void ov_ui_fonts() {
  // The new fonts are set before the old are deleted, since the controls keep using the font
  // handle they were given.
  HFONT old[4];
  std::copy(std::begin(g_win.fonts), std::end(g_win.fonts), old);
  for (int i = 0; i < 4; ++i) g_win.fonts[i] = ov_ui_font(i, Handles().dpi);
  setFont(item(kIdTitle), g_win.fonts[0]);
  setFont(item(kIdHeadline), g_win.fonts[1]);
  for (int id : {kIdBody, kIdFirst, kIdSecond, kIdChat}) setFont(item(id), g_win.fonts[2]);
  setFont(item(kIdCountdown), g_win.fonts[3]);
  // The body font is published for code outside this file.
  Handles().body = g_win.fonts[2];
  if (HWND chat = Handles().chat.load()) {
    for (int id : {kIdChatHistory, kIdChatInput, kIdChatSend}) setFont(GetDlgItem(chat, id), g_win.fonts[2]);
  }
  for (HFONT f : old)
    if (f != nullptr) DeleteObject(f);
}

// The program's icon at S(48); the icon of the previous DPI is freed.
void ov_ui_icon() {
  // Loaded at 48 pixels scaled to the current DPI.
  HICON icon = static_cast<HICON>(LoadImageW(instance(), MAKEINTRESOURCEW(1), IMAGE_ICON, S(48), S(48), 0));
  const bool owned = icon != nullptr;
  if (!owned) icon = LoadIconW(nullptr, IDI_APPLICATION);  // shared: never destroyed
  SendMessageW(item(kIdIcon), STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  if (g_win.icon != nullptr && g_win.iconOwned) DestroyIcon(g_win.icon);
  g_win.icon = icon;
  g_win.iconOwned = owned;
}

void ov_ui_layout() {
  HWND main = Handles().main;
  RECT client{};
  // A minimised window reports no useful size, so 0 x 0 is passed and the model keeps its own.
  if (!IsIconic(main)) GetClientRect(main, &client);  // minimised: size unknown, kept
  const WindowPlan plan =
      WindowModel().Arrange(Handles().dpi, client.right, client.bottom, ov_ui_room(WorkArea(main), Handles().dpi));
  if (plan.place == Placement::kHide) {
    ShowWindow(main, SW_HIDE);
    return;
  }
  if (plan.place == Placement::kDialog || plan.place == Placement::kBar) {
    const bool bar = plan.place == Placement::kBar;
    const DWORD style = bar ? kBarStyle : kDialogStyle;
    const DWORD ex = bar ? kBarExStyle : 0;
    // Keeps the current visibility while switching between bar and dialog styles.
    SetWindowLongPtrW(main, GWL_STYLE, style | (GetWindowLongPtrW(main, GWL_STYLE) & WS_VISIBLE));
    SetWindowLongPtrW(main, GWL_EXSTYLE, ex);
    RECT r{0, 0, plan.clientW, plan.clientH};
    AdjustWindowRectExForDpi(&r, style, FALSE, ex, Handles().dpi);
    const Rect work = WorkArea(main);
    // The bar goes to the top centre of the work area, the dialog to its centre.
    const Rect b = bar ? TopCentre(work, r.right - r.left, r.bottom - r.top)
                      : CentreIn(work, r.right - r.left, r.bottom - r.top);
    // The bar stays above other windows; the dialog does not.
    SetWindowPos(main, bar ? HWND_TOPMOST : HWND_NOTOPMOST, b.x, b.y, b.w, b.h,
                 SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }
  for (const ControlPlan& c : plan.controls) {
    HWND hwnd = item(c.id);
    if (hwnd == nullptr) continue;
    if (!c.visible) {
      ShowWindow(hwnd, SW_HIDE);
      continue;
    }
    // The current text is read first and set only when it differs.
    if (c.text) {
      const int n = GetWindowTextLengthW(hwnd);
      std::u16string current(static_cast<size_t>(n) + 1, u'\0');
      current.resize(static_cast<size_t>(GetWindowTextW(hwnd, reinterpret_cast<wchar_t*>(current.data()), n + 1)));
      if (current != *c.text) SetWindowTextW(hwnd, W(*c.text));
    }
    SetWindowPos(hwnd, nullptr, c.box.x, c.box.y, c.box.w, c.box.h, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }
  for (int id : {kIdFirst, kIdSecond}) {
    // The plan's default button gets the default style; the other loses it.
    SendMessageW(item(id), BM_SETSTYLE, id == plan.defaultButton ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
  }
  // Brings the window to the user: restored, topmost, foreground, flashing, with focus on the
  // second button.
  if (plan.attention) {
    if (IsIconic(main)) ShowWindow(main, SW_RESTORE);
    SetWindowPos(main, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(main);
    FLASHWINFO fi{sizeof fi, main, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
    FlashWindowEx(&fi);
    SetFocus(item(kIdSecond));
  }
  // Repaints the whole client area, strip included.
  InvalidateRect(main, nullptr, TRUE);
}

namespace {

void paintStrip(HWND hwnd, HDC dc) {
  RECT r{};
  GetClientRect(hwnd, &r);
  // The strip is 3 pixels scaled to the DPI, across the full client width.
  r.bottom = S(3);
  FillRect(dc, &r, g_win.strip);
}

}  // namespace

LRESULT CALLBACK ov_ui_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  UiModel& model = WindowModel();
  switch (msg) {
    // Posted by the model's hook from any thread, so layout always runs here.
    case kMsgArrange:
      ov_ui_layout();
      return 0;
    case WM_TIMER:
      // Every second the model decides whether the countdown or time needs a new layout.
      if (model.OnTimer() == UiReaction::kArrange) ov_ui_layout();
      return 0;
    case WM_CLOSE:
      // The model decides what closing means; the window is never destroyed here.
      model.OnClose();
      return 0;
    case WM_COMMAND:
      // A command id from the controls goes to the model, which may ask for the chat window.
      if (model.OnCommand(LOWORD(wp)) == UiReaction::kShowChat) ov_chat_show(true);
      return 0;
    case kMsgChatOnOff:
      // wp 1 means the chat was switched on.
      ov_chat_clear(wp == 1);
      model.Relayout();
      ov_ui_layout();
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lp));
      SetBkColor(dc, kWhite);
      SetTextColor(dc, id == kIdTitle ? kTitleColour : id == kIdCountdown ? kCountdownColour : kTextColour);
      // Statics get a white background and their colour by control id.
      return reinterpret_cast<LRESULT>(Handles().white);
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      paintStrip(hwnd, BeginPaint(hwnd, &ps));
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:  // a picture of the window (the snapshot)
      paintStrip(hwnd, reinterpret_cast<HDC>(wp));
      return 0;
    case WM_DPICHANGED: {
      // HIWORD is the Y DPI; the window scales both axes alike.
      Handles().dpi = HIWORD(wp);
      ov_ui_fonts();
      ov_ui_icon();
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      model.Relayout();
      ov_ui_layout();
      return 0;
    }
    case WM_USER:  // the dialog handling's request for the default button
      return model.OnDefaultQuery();
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

namespace {

// Heap-allocated by the starter; the thread copies and deletes it.
struct StartArgs {
  HANDLE ready;
  bool bar;
};

HICON classIcon(int size) {
  HICON icon = static_cast<HICON>(LoadImageW(instance(), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
  // Falls back to the shared stock icon.
  return icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

void createControls(HWND main) {
  struct Control {
    int id;
    const wchar_t* cls;
    DWORD style;
  };
  const DWORD statics = WS_CHILD | SS_NOPREFIX;
  const Control controls[] = {
      {kIdIcon, L"STATIC", WS_CHILD | SS_ICON | SS_CENTERIMAGE},
      {kIdTitle, L"STATIC", statics},
      {kIdHeadline, L"STATIC", statics},
      {kIdBody, L"STATIC", statics},
      {kIdCountdown, L"STATIC", statics},
      {kIdFirst, L"BUTTON", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON},
      {kIdSecond, L"BUTTON", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON},
      {kIdChat, L"BUTTON", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON},
      {kIdElevate, L"BUTTON", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON},
  };
  for (const Control& c : controls) {
    // Controls start hidden and 10 x 10; ov_ui_layout places and shows them.
    CreateWindowExW(0, c.cls, L"", c.style, 0, 0, 10, 10, main, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)),
                    instance(), nullptr);
  }
  // Shows the shield mark on the elevation button.
  SendMessageW(GetDlgItem(main, kIdElevate), BCM_SETSHIELD, 0, TRUE);
}

DWORD WINAPI ov_ui_thread(void* arg) {
  const StartArgs args = *static_cast<StartArgs*>(arg);
  // Freed at once; the thread works from its copy.
  delete static_cast<StartArgs*>(arg);
  WindowHandles& h = Handles();
  h.white = CreateSolidBrush(kWhite);
  g_win.strip = CreateSolidBrush(kStripColour);
  HICON big = classIcon(GetSystemMetrics(SM_CXICON)), small = classIcon(16);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ov_ui_wndproc;
  wc.hInstance = instance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = h.white;
  wc.hIcon = big;
  wc.hIconSm = small;
  wc.lpszClassName = L"OrvantaAgent";
  RegisterClassExW(&wc);
  HWND main = CreateWindowExW(0, L"OrvantaAgent", L"Orvanta · KESTAMIR", kDialogStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                              460, 300, nullptr, nullptr, instance(), nullptr);
  // Ready is set without publishing a window, so the starter sees a null main and returns -2.
  if (main == nullptr) {
    SetEvent(args.ready);
    return 0;
  }
  const UINT dpi = GetDpiForWindow(main);
  // 96 when the window's DPI reads as zero.
  h.dpi = dpi > 0 ? static_cast<int>(dpi) : 96;
  createControls(main);
  HWND chat = ov_chat_create(instance(), big, small);
  {
    // One window only: a starter that gave up waiting does not get a second interface.
    std::lock_guard lock(g_startMu);
    // The starter gave up waiting: the windows are destroyed and nothing is published.
    if (g_abandoned) {
      if (chat != nullptr) DestroyWindow(chat);
      DestroyWindow(main);
      SetEvent(args.ready);
      return 0;
    }
    h.main = main;
    h.chat = chat;
  }
  SetDlgItemTextW(main, kIdTitle, W(std::u16string(kTitleText)));
  ov_ui_fonts();
  ov_ui_icon();
  WindowModel().Relayout();
  ov_ui_layout();
  // A bar start is left to the layout, which shows the window itself.
  if (!args.bar) ShowWindow(main, SW_SHOWNORMAL);
  SetTimer(main, kTimer, 1000, nullptr);
  SetEvent(args.ready);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Gives each window tab and Enter handling between its controls.
    if (IsDialogMessageW(main, &msg)) continue;
    if (chat != nullptr && IsDialogMessageW(chat, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

void postBlock(std::u16string text) {
  HWND chat = Handles().chat;
  if (chat == nullptr) return;
  // Ownership passes to the chat window with the message; deleted here only when posting fails.
  auto* block = new std::u16string(std::move(text));
  if (!PostMessageW(chat, kMsgChatText, 0, reinterpret_cast<LPARAM>(block))) delete block;
}

}  // namespace

// Returns 0 on success or when already started, -1 when the event or thread cannot be made, -2
// when no window appeared within ten seconds.
int ov_ui_start(bool bar) {
  static std::mutex starter;  // one start at a time
  std::lock_guard one(starter);
  {
    std::lock_guard lock(g_startMu);
    if (g_started) return 0;
    g_abandoned = false;
  }
  UiModel& model = WindowModel();
  // Resets the model for this start's mode before the thread reads it.
  model.Reset(bar);
  // The hooks post to the published window, so they only act once the window thread has set main.
  if (!g_hooked) {
    model.SetHooks({[] {
                      if (HWND main = Handles().main.load()) PostMessageW(main, kMsgArrange, 0, 0);
                    },
                    postBlock,
                    [](bool on) {
                      if (HWND main = Handles().main.load()) PostMessageW(main, kMsgChatOnOff, on ? 1 : 0, 0);
                    },
                    ov_ui_wrap});
    g_hooked = true;
  }
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ready == nullptr) return -1;
  auto* args = new StartArgs{ready, bar};
  HANDLE thread = CreateThread(nullptr, 0, ov_ui_thread, args, 0, nullptr);
  if (thread == nullptr) {
    delete args;
    CloseHandle(ready);
    return -1;
  }
  CloseHandle(thread);
  // Waits at most ten seconds for the thread to publish its window or fail.
  const bool signalled = WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0;
  std::lock_guard lock(g_startMu);
  if (Handles().main.load() == nullptr) {
    // The thread may still make its window later: it sees this and closes it. Its ready
    // event stays open for it.
    g_abandoned = true;
    return -2;
  }
  // The event is closed only when it was signalled.
  if (signalled) CloseHandle(ready);
  g_started = true;
  return 0;
}

namespace {

class Native final : public UiNative {
 public:
  // Each call forwards to the window thread's start or to the message-box functions, converting
  // views to terminated strings.
  int Start(bool bar) override { return ov_ui_start(bar); }
  int BoxConsent(std::u16string_view caption, std::u16string_view text, std::u16string_view format, int seconds,
                 std::shared_ptr<std::atomic<bool>> withdrawn) override {
    const std::u16string c(caption), t(text), f(format);
    return ov_consent(W(c), W(t), W(f), seconds, std::move(withdrawn));
  }
  void BoxConsentCancel() override { ov_consent_cancel(); }
  int BoxRetry(std::u16string_view caption, std::u16string_view text) override {
    const std::u16string c(caption), t(text);
    return ov_retry(W(c), W(t));
  }
};

}  // namespace

UiNative& WindowNative() {
  // Never destroyed, like Handles and WindowModel.
  static Native* native = new Native;
  return *native;
}

}  // namespace orvanta::winplat
