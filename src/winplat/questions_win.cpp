// The questions without a window: the consent question as a message box with a countdown
// (a computer-based-training hook renames its buttons and starts the countdown when the
// box comes up) and the retry question as a plain box. Each box runs on the asking
// thread, which the platform keeps for it.
#include <mutex>
#include <string>

#include "winplat/ui_win.h"

namespace orvanta::winplat {

namespace {

// The consent box of this thread.
struct BoxState {
  std::u16string body, format;
  int left = 0;
  bool timedOut = false;
  HHOOK hook = nullptr;
  std::shared_ptr<std::atomic<bool>> withdrawn;
};
thread_local BoxState* t_box = nullptr;

// The consent box that is open, process-wide, so that another thread can withdraw it.
std::mutex g_boxMu;
HWND g_box = nullptr;

bool isWithdrawn(const BoxState& st) { return st.withdrawn && st.withdrawn->load(); }

void endAsNo(HWND box) { PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0); }

// The box's message text: by its usual id, or the first text static where the system's
// box numbers it otherwise.
HWND messageStatic(HWND box) {
  if (HWND s = GetDlgItem(box, 0xFFFF)) return s;
  for (HWND c = GetWindow(box, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[16] = {};
    GetClassNameW(c, cls, 16);
    if (lstrcmpiW(cls, L"Static") == 0 && (GetWindowLongPtrW(c, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) return c;
  }
  return nullptr;
}

void ov_consent_update_text(HWND box) {
  if (HWND s = messageStatic(box)) {
    SetWindowTextW(s, W(ConsentBoxText(t_box->body, t_box->format, t_box->left)));
  }
}

void CALLBACK ov_consent_timer_proc(HWND box, UINT, UINT_PTR id, DWORD) {
  BoxState* st = t_box;
  if (st == nullptr) return;
  --st->left;
  if (isWithdrawn(*st)) {
    KillTimer(box, id);
    endAsNo(box);
  } else if (st->left >= 1) {
    ov_consent_update_text(box);
  } else {  // also a countdown that started at 0 or below
    st->timedOut = true;
    KillTimer(box, id);
    endAsNo(box);
  }
}

LRESULT CALLBACK ov_consent_cbt_proc(int code, WPARAM wp, LPARAM lp) {
  BoxState* st = t_box;
  if (code == HCBT_ACTIVATE && st != nullptr && st->hook != nullptr) {
    HWND box = reinterpret_cast<HWND>(wp);
    SetDlgItemTextW(box, IDYES, L"&Toestaan");
    SetDlgItemTextW(box, IDNO, L"&Weigeren");
    // "Weigeren" is the default button: said again to the box, since Wine's box keeps
    // naming the hidden OK button of its template as the default otherwise.
    SendMessageW(box, DM_SETDEFID, IDNO, 0);
    ov_consent_update_text(box);
    SetTimer(box, 1, 1000, ov_consent_timer_proc);
    bool gone;
    {
      std::lock_guard lock(g_boxMu);
      g_box = box;
      gone = isWithdrawn(*st);  // a withdrawal before the box was up
    }
    UnhookWindowsHookEx(st->hook);
    st->hook = nullptr;
    FLASHWINFO fi{sizeof fi, box, FLASHW_ALL, 1, 0};
    FlashWindowEx(&fi);
    if (gone) endAsNo(box);
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

int ov_message_box(const wchar_t* caption, const wchar_t* text, UINT style, UINT fallbackIcon) {
  MSGBOXPARAMSW p{};
  p.cbSize = sizeof p;
  p.hwndOwner = nullptr;
  p.hInstance = GetModuleHandleW(nullptr);
  p.lpszText = text;
  p.lpszCaption = caption;
  p.dwStyle = style | MB_TOPMOST | MB_SETFOREGROUND;
  if (FindResourceW(p.hInstance, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */) != nullptr) {
    p.dwStyle |= MB_USERICON;
    p.lpszIcon = MAKEINTRESOURCEW(1);
  } else {
    p.dwStyle |= fallbackIcon;
  }
  return MessageBoxIndirectW(&p);
}

std::u16string str(const wchar_t* s) {
  return s == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(s));
}

}  // namespace

int ov_consent(const wchar_t* caption, const wchar_t* text, const wchar_t* format, int seconds,
               std::shared_ptr<std::atomic<bool>> withdrawn) {
  if (withdrawn && withdrawn->load()) return 0;
  BoxState st;
  st.body = str(text);
  st.format = str(format);
  st.left = seconds;
  st.withdrawn = std::move(withdrawn);
  {
    std::lock_guard lock(g_boxMu);
    g_box = nullptr;
  }
  t_box = &st;
  st.hook = SetWindowsHookExW(WH_CBT, ov_consent_cbt_proc, nullptr, GetCurrentThreadId());
  // The box is laid out for its full text, countdown line included, so nothing is clipped.
  const std::u16string full = ConsentBoxText(st.body, st.format, seconds);
  const int r = ov_message_box(caption, W(full), MB_YESNO | MB_DEFBUTTON2, MB_ICONWARNING);
  if (st.hook != nullptr) UnhookWindowsHookEx(st.hook);
  {
    std::lock_guard lock(g_boxMu);
    g_box = nullptr;
  }
  t_box = nullptr;
  if (st.timedOut) return 2;
  return r == IDYES && !isWithdrawn(st) ? 1 : 0;
}

void ov_consent_cancel() {
  std::lock_guard lock(g_boxMu);
  if (g_box != nullptr) endAsNo(g_box);
}

int ov_retry(const wchar_t* caption, const wchar_t* text) {
  return ov_message_box(caption, text, MB_RETRYCANCEL, MB_ICONINFORMATION) == IDRETRY ? 1 : 0;
}

int ov_consent_default_button() {
  HWND box;
  {
    std::lock_guard lock(g_boxMu);
    box = g_box;
  }
  if (box == nullptr) return -1;
  DWORD_PTR r = 0;
  if (!SendMessageTimeoutW(box, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 5000, &r)) return -1;
  return LOWORD(r);
}

}  // namespace orvanta::winplat
