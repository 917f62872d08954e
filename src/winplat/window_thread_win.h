#pragma once
// The threads that own one window each (clipboard owner, privacy screen, overlay): made
// once, waited for until their window exists (or could not be made), then running their
// message loop for the rest of the process.
#include <windows.h>

#include <atomic>

namespace orvanta::winplat {

// Creates ready (manual reset) and the thread, and waits at most 5 s for ready.
inline void StartWindowThread(LPTHREAD_START_ROUTINE thread, HANDLE& ready) {
  ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready) return;
  HANDLE t = CreateThread(nullptr, 0, thread, nullptr, 0, nullptr);
  if (!t) return;
  WaitForSingleObject(ready, 5000);
  CloseHandle(t);
}

// On the thread: publishes its window (nullptr when it could not be made), sets ready and
// runs the message loop. The thread's result.
inline DWORD PublishAndPump(HWND hwnd, std::atomic<HWND>& slot, HANDLE ready) {
  slot = hwnd;
  SetEvent(ready);
  if (!hwnd) return 1;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

}  // namespace orvanta::winplat
