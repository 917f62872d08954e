// Input blocking by low-level keyboard and mouse hooks on a thread of their own, as such
// hooks require. The hook thread answers every request to install its hooks, and the
// caller waits for that answer (with a limit): blocking is never reported without both
// hooks in place. A local Esc release ends blocking, hides the privacy screen and wakes
// the escape forwarder, which fills the platform's escape signal.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "winplat/block.h"
#include "winplat/native.h"
#include "winplat/platform.h"

namespace orvanta::winplat {

namespace {

constexpr UINT kMsgInstall = WM_APP + 1;
constexpr UINT kMsgRemove = WM_APP + 2;
constexpr DWORD kAnswerMs = 5000;

constexpr int kBlockOK = 0;
constexpr int kNoHookThread = -1;
constexpr int kNoHooks = -2;
constexpr int kNoAnswer = -3;

INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
DWORD g_threadId = 0;
HANDLE g_ready = nullptr;
HANDLE g_escape = nullptr;    // auto reset: one release wakes the one waiter
HANDLE g_answered = nullptr;  // auto reset: the hook thread answered an install request
std::atomic<LONG> g_blocking{0};
std::atomic<LONG> g_answer{0};          // the request number last answered...
std::atomic<int> g_answerResult{kNoHooks};  // ...and its result
std::mutex g_mu;                        // one install or removal at a time
LONG g_request = 0;                     // under g_mu

// Only touched on the hook thread.
HHOOK g_keyHook = nullptr;
HHOOK g_mouseHook = nullptr;

void endByEscape() {
  g_blocking = 0;
  HidePrivacyScreen();
  SetEvent(g_escape);
  PostThreadMessageW(g_threadId, kMsgRemove, 0, 0);
}

LRESULT CALLBACK keyHook(int code, WPARAM msg, LPARAM lp) {
  if (code == HC_ACTION) {
    const auto* e = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    const bool release = msg == WM_KEYUP || msg == WM_SYSKEYUP;
    switch (KeyVerdict(g_blocking.load() != 0, (e->flags & LLKHF_INJECTED) != 0, e->vkCode, release)) {
      case HookVerdict::kEscape:
        endByEscape();
        return 1;
      case HookVerdict::kSwallow:
        return 1;
      case HookVerdict::kPass:
        break;
    }
  }
  return CallNextHookEx(nullptr, code, msg, lp);
}

LRESULT CALLBACK mouseHook(int code, WPARAM msg, LPARAM lp) {
  if (code == HC_ACTION) {
    const auto* e = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    if (MouseVerdict(g_blocking.load() != 0, (e->flags & LLMHF_INJECTED) != 0) == HookVerdict::kSwallow) return 1;
  }
  return CallNextHookEx(nullptr, code, msg, lp);
}

void removeHooks() {
  if (g_keyHook) UnhookWindowsHookEx(g_keyHook);
  if (g_mouseHook) UnhookWindowsHookEx(g_mouseHook);
  g_keyHook = g_mouseHook = nullptr;
}

DWORD WINAPI hookThread(LPVOID) {
  MSG m;
  PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
  SetEvent(g_ready);
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.hwnd == nullptr && m.message == kMsgInstall) {
      HMODULE self = GetModuleHandleW(nullptr);
      if (!g_keyHook) g_keyHook = SetWindowsHookExW(WH_KEYBOARD_LL, keyHook, self, 0);
      if (!g_mouseHook) g_mouseHook = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, self, 0);
      const bool both = g_keyHook && g_mouseHook;
      if (!both) g_blocking = 0;
      g_answerResult = both ? kBlockOK : kNoHooks;
      g_answer = static_cast<LONG>(m.wParam);
      SetEvent(g_answered);
    } else if (m.hwnd == nullptr && m.message == kMsgRemove) {
      removeHooks();
    } else {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  removeHooks();
  return 0;
}

BOOL CALLBACK startHooks(PINIT_ONCE, PVOID, PVOID*) {
  g_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_escape = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!g_ready || !g_escape || !g_answered) return TRUE;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, hookThread, nullptr, 0, &id);
  if (!t) return TRUE;
  if (WaitForSingleObject(g_ready, kAnswerMs) == WAIT_OBJECT_0) g_threadId = id;
  CloseHandle(t);
  return TRUE;
}

bool hookThreadRunning() {
  InitOnceExecuteOnce(&g_once, startHooks, nullptr, nullptr);
  return g_threadId != 0;
}

int blockInput(bool on) {
  if (!hookThreadRunning()) return kNoHookThread;
  std::lock_guard lock(g_mu);
  if (!on) {
    g_blocking = 0;
    PostThreadMessageW(g_threadId, kMsgRemove, 0, 0);
    return kBlockOK;
  }
  const LONG request = ++g_request;
  g_blocking = 1;
  if (!PostThreadMessageW(g_threadId, kMsgInstall, static_cast<WPARAM>(request), 0)) {
    g_blocking = 0;
    return kNoHookThread;
  }
  // Answers to earlier requests that came too late are passed over.
  const ULONGLONG end = GetTickCount64() + kAnswerMs;
  while (g_answer.load() != request) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end || WaitForSingleObject(g_answered, static_cast<DWORD>(end - now)) != WAIT_OBJECT_0) {
      if (g_answer.load() == request) break;
      g_blocking = 0;
      PostThreadMessageW(g_threadId, kMsgRemove, 0, 0);
      return kNoAnswer;
    }
  }
  if (g_answerResult.load() != kBlockOK) return kNoHooks;
  return g_blocking.load() != 0 ? kBlockOK : kNoHooks;
}

// 1 when the local user released Esc within ms.
int blockWait(DWORD ms) {
  if (!hookThreadRunning()) {
    Sleep(ms);
    return 0;
  }
  return WaitForSingleObject(g_escape, ms) == WAIT_OBJECT_0 ? 1 : 0;
}

OneSlot<bool>& escapes() {
  static OneSlot<bool> slot;
  return slot;
}

}  // namespace

bool BlockHooksActive() {
  // The hook handles are the hook thread's; blocking on means the thread installed both.
  return g_blocking.load() != 0;
}

void SimulateLocalEscape() {
  if (!hookThreadRunning()) return;
  if (g_blocking.load() != 0) endByEscape();
}

OneSlot<bool>& Platform::BlockEscapes() { return escapes(); }

Error Platform::BlockInput(bool on) {
  static std::once_flag forwarder;
  std::call_once(forwarder, [] {
    std::thread([] {
      for (;;)
        if (blockWait(1000) == 1) (void)escapes().TryPush(true);
    }).detach();
  });
  if (blockInput(on) != kBlockOK) return Error("invoer blokkeren lukt niet");
  return Error();
}

bool Platform::CanBlock() { return true; }

}  // namespace orvanta::winplat
