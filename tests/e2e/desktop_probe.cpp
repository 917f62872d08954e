// Another program on the Windows desktop under Wine, for the end-to-end test (test code,
// never shipped): reads what a person would see or paste, and puts on the clipboard what
// a person would copy. Prints its answers as UTF-8 lines on its standard output.
//
//   desktop_probe notepad            the text of Notepad's edit control
//   desktop_probe notepad-clear      Notepad's edit control emptied
//   desktop_probe clip               the clipboard's formats, its text and its picture
//   desktop_probe put-text TEXT      TEXT on the clipboard as CF_UNICODETEXT
//   desktop_probe put-dib W H RRGGBB a W x H picture of one colour as CF_DIB
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string utf8(const wchar_t* s, int n) {
  if (n <= 0) return {};
  const int len = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
  return out;
}

void print(const std::string& line) {
  DWORD n = 0;
  const std::string l = line + "\n";
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
}

// The text as JSON string contents (quotes, backslashes and control characters escaped).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool openClipboard() {
  for (int i = 0; i < 50; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(100);
  }
  return false;
}

HWND notepadEdit() {
  HWND np = FindWindowW(L"Notepad", nullptr);
  return np != nullptr ? FindWindowExW(np, nullptr, L"Edit", nullptr) : nullptr;
}

int notepad() {
  HWND edit = notepadEdit();
  if (edit == nullptr) return 2;
  const LRESULT n = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  const LRESULT got = SendMessageW(edit, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(text.data()));
  print("{\"text\":" + quoted(utf8(text.data(), static_cast<int>(got))) + "}");
  return 0;
}

int clip() {
  if (!openClipboard()) return 2;
  std::string formats = "[";
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
    formats += (formats.size() > 1 ? "," : "") + std::to_string(f);
  }
  formats += "]";
  std::string text = "null", dib = "null";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      const size_t max = GlobalSize(h) / sizeof(wchar_t);
      text = quoted(utf8(p, static_cast<int>(wcsnlen(p, max))));
      GlobalUnlock(h);
    }
  }
  if (HANDLE h = GetClipboardData(CF_DIB)) {
    const auto* p = static_cast<const BYTE*>(GlobalLock(h));
    if (p != nullptr && GlobalSize(h) >= sizeof(BITMAPINFOHEADER)) {
      BITMAPINFOHEADER bi;
      std::memcpy(&bi, p, sizeof bi);
      const size_t masks = bi.biCompression == BI_BITFIELDS ? 12 : 0;
      const BYTE* px = p + bi.biSize + masks;
      char buf[128];
      unsigned colour = 0;
      if ((bi.biBitCount == 32 || bi.biBitCount == 24) && GlobalSize(h) >= bi.biSize + masks + 4) {
        colour = (unsigned(px[2]) << 16) | (unsigned(px[1]) << 8) | px[0];  // a corner pixel, BGR
      }
      std::snprintf(buf, sizeof buf, "{\"w\":%ld,\"h\":%ld,\"bits\":%u,\"pixel\":\"%06X\"}", static_cast<long>(bi.biWidth),
                    static_cast<long>(bi.biHeight), unsigned(bi.biBitCount), colour);
      dib = buf;
    }
    if (p != nullptr) GlobalUnlock(h);
  }
  CloseClipboard();
  print("{\"formats\":" + formats + ",\"text\":" + text + ",\"dib\":" + dib + "}");
  return 0;
}

int put(UINT format, const void* data, size_t size) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, size);
  if (g == nullptr) return 2;
  std::memcpy(GlobalLock(g), data, size);
  GlobalUnlock(g);
  if (!openClipboard()) {
    GlobalFree(g);
    return 2;
  }
  EmptyClipboard();
  const bool ok = SetClipboardData(format, g) != nullptr;
  if (!ok) GlobalFree(g);
  CloseClipboard();
  print(ok ? "{\"put\":true}" : "{\"put\":false}");
  return ok ? 0 : 2;
}

int putDib(int w, int h, unsigned rgb) {
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return 1;
  std::string data(sizeof(BITMAPINFOHEADER) + size_t(w) * size_t(h) * 4, '\0');
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 32;
  bi.biCompression = BI_RGB;
  std::memcpy(data.data(), &bi, sizeof bi);
  for (size_t i = sizeof bi; i + 4 <= data.size(); i += 4) {
    data[i] = static_cast<char>(rgb & 0xFF);
    data[i + 1] = static_cast<char>((rgb >> 8) & 0xFF);
    data[i + 2] = static_cast<char>((rgb >> 16) & 0xFF);
    data[i + 3] = static_cast<char>(0xFF);
  }
  return put(CF_DIB, data.data(), data.size());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  const std::wstring_view cmd = argv[1];
  if (cmd == L"notepad") return notepad();
  if (cmd == L"notepad-clear") {
    HWND edit = notepadEdit();
    return edit != nullptr && SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"")) ? notepad() : 2;
  }
  if (cmd == L"clip") return clip();
  if (cmd == L"put-text" && argc == 3) {
    const std::wstring text = argv[2];
    return put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  if (cmd == L"put-dib" && argc == 5) {
    return putDib(_wtoi(argv[2]), _wtoi(argv[3]), static_cast<unsigned>(wcstoul(argv[4], nullptr, 16)));
  }
  return 1;
}
