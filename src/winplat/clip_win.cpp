// The clipboard's native side. Reads open the clipboard on the calling thread; writes
// are carried out by an owner thread with a message-only window, which owns what the
// agent puts on the clipboard. A writer waits at most 5 s; after one time-out every later
// write fails at once. A request is shared by the writer and the window and freed by the
// last of the two to let go. The two decide under one lock (WriteHandOff): a request whose
// writer gave up before the window reached it is dropped unwritten, one being written
// when the writer gave up is hidden from the sequence number (LateWrites), and one that
// finished as the wait ran out counts for the writer.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "winplat/clip.h"
#include "winplat/platform.h"
#include "winplat/window_thread_win.h"

namespace orvanta::winplat {

namespace {

constexpr UINT kMsgWrite = WM_APP + 41;
constexpr DWORD kAnswerMs = 5000;
constexpr int kOpenAttempts = 25;

struct Request {
  ClipNative::Part first, second;
  Bytes firstCopy, secondCopy;
  WriteHandOff handOff;
  HANDLE done = nullptr;
  std::atomic<int> refs{2};

  ~Request() {
    if (done) CloseHandle(done);
  }
};

void release(Request* r) {
  if (r->refs.fetch_sub(1) == 1) delete r;
}

LateWrites g_late;
std::atomic<HWND> g_owner{nullptr};
std::atomic<bool> g_stuck{false};
HANDLE g_ready = nullptr;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;

bool openClipboard(HWND owner) {
  for (int i = 0; i < kOpenAttempts; ++i) {
    if (OpenClipboard(owner)) return true;
    Sleep(20);
  }
  return false;
}

bool put(const ClipNative::Part& p) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, p.data.size() ? p.data.size() : 1);
  if (!mem) return false;
  void* dst = GlobalLock(mem);
  if (!dst) {
    GlobalFree(mem);
    return false;
  }
  if (!p.data.empty()) std::memcpy(dst, p.data.data(), p.data.size());
  GlobalUnlock(mem);
  if (!SetClipboardData(p.format, mem)) {
    GlobalFree(mem);
    return false;
  }
  return true;  // the clipboard owns the memory now
}

void write(HWND hwnd, Request* r) {
  if (!r->handOff.Begin()) return;  // the writer was told it failed: leave the clipboard alone
  const uint32_t before = GetClipboardSequenceNumber();
  if (!openClipboard(hwnd)) {
    (void)r->handOff.Finish({kClipBusy, 0});
    return;
  }
  int result = kClipOK;
  if (!EmptyClipboard() || !put(r->first) || (r->second.format != 0 && !put(r->second))) result = kClipSetFailed;
  CloseClipboard();
  const uint32_t after = GetClipboardSequenceNumber();
  if (r->handOff.Finish({result, after}) && after != before) g_late.Record(before, after);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kMsgWrite) return DefWindowProcW(hwnd, msg, wp, lp);
  auto* r = reinterpret_cast<Request*>(lp);
  write(hwnd, r);
  SetEvent(r->done);
  release(r);
  return 0;
}

DWORD WINAPI ownerThread(LPVOID) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OrvantaClip";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  return PublishAndPump(hwnd, g_owner, g_ready);
}

BOOL CALLBACK startOwner(PINIT_ONCE, PVOID, PVOID*) {
  StartWindowThread(ownerThread, g_ready);
  return TRUE;
}

class NativeClip final : public ClipNative {
 public:
  uint32_t Seq() override { return g_late.Map(GetClipboardSequenceNumber()); }

  uint32_t PngFormat() override { return RegisterClipboardFormatW(L"PNG"); }

  int Get(uint32_t format, size_t max, Bytes& out) override {
    out.clear();
    if (!IsClipboardFormatAvailable(format)) return kClipAbsent;
    if (!openClipboard(nullptr)) return kClipBusy;
    int result = kClipOK;
    HANDLE h = GetClipboardData(format);
    const SIZE_T size = h ? GlobalSize(h) : 0;
    if (size == 0) {
      result = kClipAbsent;
    } else if (size > max) {
      result = kClipTooLarge;
    } else if (const void* src = GlobalLock(h)) {
      out.assign(static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + size);
      GlobalUnlock(h);
    } else {
      result = kClipBusy;
    }
    CloseClipboard();
    return result;
  }

  int Set(Part first, Part second, uint32_t& seq) override {
    InitOnceExecuteOnce(&g_once, startOwner, nullptr, nullptr);
    HWND owner = g_owner.load();
    if (!owner) return kClipNoOwner;
    if (g_stuck.load()) return kClipStuck;
    auto* r = new (std::nothrow) Request;
    if (!r) return kClipBusy;
    r->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!r->done) {
      delete r;
      return kClipBusy;
    }
    r->firstCopy.assign(first.data.begin(), first.data.end());
    r->first = {first.format, r->firstCopy};
    if (second.format != 0 && !second.data.empty()) {
      r->secondCopy.assign(second.data.begin(), second.data.end());
      r->second = {second.format, r->secondCopy};
    }
    if (!PostMessageW(owner, kMsgWrite, 0, reinterpret_cast<LPARAM>(r))) {
      delete r;  // the window never saw it
      return kClipBusy;
    }
    std::optional<WriteHandOff::Outcome> o;
    if (WaitForSingleObject(r->done, kAnswerMs) == WAIT_OBJECT_0) {
      o = r->handOff.Get();
    } else if (!(o = r->handOff.GiveUp())) {
      g_stuck = true;
    }
    release(r);
    if (!o) return kClipTimedOut;
    seq = o->seq;
    return o->result;
  }
};

}  // namespace

agent::Clipboard* Platform::GetClipboard() {
  static NativeClip native;
  static Clipboard clip(native);
  return &clip;
}

}  // namespace orvanta::winplat
