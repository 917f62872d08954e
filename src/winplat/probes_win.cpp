// Operations that drive and inspect the agent's windows from outside the normal flow:
// press buttons, type into the chat, report visibility and mode, save a picture of the
// main window. Nothing in the program calls them.
#include <cstdint>

#include "winplat/ui_win.h"

namespace orvanta::winplat {

namespace {

void command(HWND hwnd, int id) {
  if (hwnd != nullptr) PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

bool put16(HANDLE f, uint16_t v) {
  DWORD n = 0;
  return WriteFile(f, &v, 2, &n, nullptr) && n == 2;
}
bool put32(HANDLE f, uint32_t v) {
  DWORD n = 0;
  return WriteFile(f, &v, 4, &n, nullptr) && n == 4;
}

}  // namespace

void ov_ui_click_elevate() { command(Handles().main, kIdElevate); }

void ov_ui_click(int which) { command(Handles().main, which == 1 ? kIdFirst : kIdSecond); }

int ov_ui_is_retry() { return WindowModel().mode() == kModeRetry ? 1 : 2; }

int ov_ui_visible() {
  HWND main = Handles().main;
  return main != nullptr && IsWindowVisible(main) ? 1 : 0;
}

void ov_chat_submit(const wchar_t* text) {
  HWND chat = Handles().chat;
  if (chat == nullptr) return;
  SendMessageW(GetDlgItem(chat, kIdChatInput), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : L""));
  command(chat, kIdChatSend);
}

int ov_chat_visible() {
  HWND chat = Handles().chat;
  return chat != nullptr && IsWindowVisible(chat) ? 1 : 0;
}

// The main window as a 24-bit bottom-up BMP file.
int ov_ui_snapshot(const wchar_t* path) {
  HWND main = Handles().main;
  if (main == nullptr) return -1;
  ShowWindow(main, SW_SHOWNOACTIVATE);
  RECT r{};
  GetWindowRect(main, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return -1;

  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;  // bottom-up
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = dib != nullptr ? SelectObject(mem, dib) : nullptr;
  int result = -2;
  if (dib != nullptr && bits != nullptr && PrintWindow(main, mem, 0)) {
    GdiFlush();
    const uint32_t row = (uint32_t(w) * 3 + 3) / 4 * 4;
    const uint32_t image = row * uint32_t(h);
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD n = 0;
      const bool ok = WriteFile(f, "BM", 2, &n, nullptr) && n == 2 && put32(f, 54 + image) && put16(f, 0) &&
                      put16(f, 0) && put32(f, 54) && put32(f, 40) && put32(f, uint32_t(w)) && put32(f, uint32_t(h)) &&
                      put16(f, 1) && put16(f, 24) && put32(f, 0) && put32(f, 0) && put32(f, 0) && put32(f, 0) &&
                      put32(f, 0) && put32(f, 0) && WriteFile(f, bits, image, &n, nullptr) && n == image;
      CloseHandle(f);
      result = ok ? 0 : -2;
    }
  }
  // The bitmap is selected out before it is deleted, so it is really freed.
  if (previous != nullptr) SelectObject(mem, previous);
  if (dib != nullptr) DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return result;
}

}  // namespace orvanta::winplat
