#pragma once
// The native side of the agent's windows: the window thread with the main window and the
// chat window, the message boxes of the window-less mode, and the probes that drive and
// inspect the windows from outside the normal flow. Negative results are failures.

#include <windows.h>

#include <atomic>
#include <memory>

#include "winplat/ui_bridge.h"
#include "winplat/ui_model.h"

namespace orvanta::winplat {

// Window-thread messages.
inline constexpr UINT kMsgArrange = WM_APP + 1;   // re-read the state and re-arrange
inline constexpr UINT kMsgChatText = WM_APP + 2;  // lParam: a std::u16string* for the chat window to free
inline constexpr UINT kMsgChatOnOff = WM_APP + 3; // wParam: 1 on, 0 off

// The process's window state and native side.
UiModel& WindowModel();
UiNative& WindowNative();

// What the window files share; the handles are written by the window thread.
struct WindowHandles {
  std::atomic<HWND> main{nullptr};
  std::atomic<HWND> chat{nullptr};
  HBRUSH white = nullptr;  // window thread
  HFONT body = nullptr;    // the 15 px font, window thread
  int dpi = 96;            // the main window's DPI, window thread
};
WindowHandles& Handles();

// The window thread: start once (0, -1 no thread, -2 no window within 10 s).
int ov_ui_start(bool bar);

// The chat window (window thread only).
HWND ov_chat_create(HINSTANCE instance, HICON big, HICON small);
void ov_chat_layout(HWND chat);
void ov_chat_append(std::u16string_view text);
void ov_chat_show(bool activate);
void ov_chat_send();
void ov_chat_clear(bool on);

// The questions without a window: 1 allowed (Retry), 0 refused (No), 2 timed out.
int ov_consent(const wchar_t* caption, const wchar_t* text, const wchar_t* format, int seconds,
               std::shared_ptr<std::atomic<bool>> withdrawn);
void ov_consent_cancel();
int ov_retry(const wchar_t* caption, const wchar_t* text);

// The windows' fonts at dpi (0 title, 1 headline, 2 body, 3 countdown; the caller
// deletes it), and how a text in one of them is drawn by a static control of the given
// width: its width and height in pixels.
inline constexpr UINT kStaticText = DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK | DT_NOPREFIX;
HFONT ov_ui_font(int which, int dpi);
SIZE ov_ui_measure(std::u16string_view text, int which, int width, int dpi);
// The window's text hook (UiModel::Hooks::wrap): line feeds where a word of text in the
// body font at dpi is wider than width (measured with GetTextExtentExPointW, as the
// static control's word break leaves such a word whole and cuts it), and the height of
// the result as the control draws it.
int ov_ui_wrap(std::u16string& text, int width, int dpi);
// The main window's styles as the dialog and as the session bar (no extended style for
// the dialog).
inline constexpr DWORD kDialogStyle = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
inline constexpr DWORD kBarStyle = WS_POPUP | WS_CLIPCHILDREN | WS_BORDER;
inline constexpr DWORD kBarExStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
// The client areas of the dialog and of the bar whose windows fit work at dpi.
Room ov_ui_room(const Rect& work, int dpi);

// Probes.
void ov_ui_click_elevate();
void ov_ui_click(int which);
int ov_ui_is_retry();
int ov_ui_visible();
void ov_chat_submit(const wchar_t* text);
int ov_chat_visible();
int ov_consent_default_button();
int ov_ui_snapshot(const wchar_t* path);

// A UTF-16 text as the Win32 functions take it.
inline const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The work area of the monitor that holds hwnd.
Rect WorkArea(HWND hwnd);

}  // namespace orvanta::winplat
