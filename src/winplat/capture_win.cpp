// Screen capture on Windows: desktop duplication on a Direct3D 11 device, with GDI as the
// fallback. dxgi.dll and d3d11.dll are loaded from the system folder when first needed,
// so the program imports neither.
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <atomic>

#include "winplat/convert.h"
#include "winplat/native.h"

namespace orvanta::winplat {

namespace {

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// GDI: BitBlt of the monitor's rectangle into two top-down 32-bit DIB sections in turn.
class GdiCapture final : public BlitCapture {
 public:
  ~GdiCapture() override {
    for (Image& i : dibs_) {
      if (i.dc != nullptr && i.old != nullptr) SelectObject(i.dc, i.old);
      if (i.dib != nullptr) DeleteObject(i.dib);
      if (i.dc != nullptr) DeleteDC(i.dc);
    }
    if (screen_ != nullptr) ReleaseDC(nullptr, screen_);
  }

  int Open(const MonitorEntry& m) {
    const int w = Even(m.W()), h = Even(m.H());
    screen_ = GetDC(nullptr);
    if (screen_ == nullptr) return -1;
    // The second image holds the previous pixels.
    for (int i = 0; i < 2; ++i) {
      if (const int code = dibs_[i].Make(screen_, w, h); code != 0) return i == 0 ? code : -3;
    }
    if (!Start(m, dibs_[0].pixels, dibs_[1].pixels)) return -102;
    return 0;
  }

 private:
  struct Image {
    HDC dc = nullptr;
    HBITMAP dib = nullptr;
    HGDIOBJ old = nullptr;
    uint8_t* pixels = nullptr;
    int Make(HDC screen, int w, int h) {
      dc = CreateCompatibleDC(screen);
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof bi.bmiHeader;
      bi.bmiHeader.biWidth = w;
      bi.bmiHeader.biHeight = -h;  // top-down
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 32;
      bi.bmiHeader.biCompression = BI_RGB;
      void* bits = nullptr;
      if (dc != nullptr) dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
      if (dc == nullptr || dib == nullptr || bits == nullptr) return -2;
      pixels = static_cast<uint8_t*>(bits);
      old = SelectObject(dc, dib);
      return 0;
    }
  };

  // In bands of kBandRows rows: Wine copies a whole 1920 x 1080 screen in about 400 ms
  // but the same area in bands of up to 270 rows in about 10 ms.
  static constexpr int kBandRows = 256;
  bool Blit(uint8_t* into) override {
    const Image& i = into == dibs_[0].pixels ? dibs_[0] : dibs_[1];
    for (int y = 0; y < H(); y += kBandRows) {
      const int rows = std::min(kBandRows, H() - y);
      if (!BitBlt(i.dc, 0, y, W(), rows, screen_, Monitor().left, Monitor().top + y, SRCCOPY | CAPTUREBLT))
        return false;
    }
    GdiFlush();
    return true;
  }

  Box CurrentRect(intptr_t monitor) override {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor), &mi)) return {};
    return {mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom};
  }

  HDC screen_ = nullptr;
  Image dibs_[2];
};

using CreateFactoryFn = HRESULT(WINAPI*)(REFIID, void**);
using CreateDeviceFn = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*,
                                         UINT, UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

// Loads one export of a system DLL; kept for the process after the first success.
template <typename Fn>
Fn systemExport(const wchar_t* dll, const char* name) {
  HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Set once duplication proved unavailable for good: not implemented (not for the passing
// refusals of a secure desktop, a busy output or an unsupported mode).
std::atomic<bool> noDuplication{false};

// Whether desktop duplication is worth an attempt. Not under Wine, whose DXGI has no
// duplication: there the attempt made a Direct3D device over OpenGL in software before
// failing, which cost about a second and a half on a loaded machine and left some 100 MB
// of renderer code and threads in the process. Wine marks itself by an export of ntdll.
bool DuplicationMayWork() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return !wine && !noDuplication.load();
}

// Desktop duplication of one output.
class DxgiCapture final : public Capture {
 public:
  ~DxgiCapture() override {
    release(staging_);
    release(dup_);
    release(context_);
    release(device_);
  }

  bool Open(const MonitorEntry& m) {
    static CreateFactoryFn createFactory = nullptr;
    static CreateDeviceFn createDevice = nullptr;
    if (createFactory == nullptr)
      createFactory = systemExport<CreateFactoryFn>(L"dxgi.dll", "CreateDXGIFactory1");
    if (createFactory == nullptr) return false;
    IDXGIFactory1* factory = nullptr;
    if (FAILED(createFactory(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)))) return false;
    auto [adapter, output] = FindOutput<IDXGIAdapter1, IDXGIOutput>(
        [&](UINT a, IDXGIAdapter1** out) { return factory->EnumAdapters1(a, out); },
        [](IDXGIAdapter1* adapter, UINT i, IDXGIOutput** out) { return adapter->EnumOutputs(i, out); },
        [&](IDXGIOutput* o) {
          DXGI_OUTPUT_DESC desc{};
          return SUCCEEDED(o->GetDesc(&desc)) && reinterpret_cast<intptr_t>(desc.Monitor) == m.handle;
        },
        [](IUnknown* p) { release(p); });
    release(factory);
    if (output == nullptr) return false;
    const bool ok = openOn(adapter, output, createDevice);
    release(adapter);
    release(output);
    return ok;
  }

  int Next(int ms) override {
    DXGI_OUTDUPL_FRAME_INFO info{};
    IDXGIResource* res = nullptr;
    const HRESULT hr = dup_->AcquireNextFrame(static_cast<UINT>(ms), &info, &res);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return 0;
    if (hr == DXGI_ERROR_ACCESS_LOST) return -2;
    if (FAILED(hr)) return -1;
    if (info.LastPresentTime.QuadPart == 0 && hasFrame_) {  // only the pointer moved
      release(res);
      dup_->ReleaseFrame();
      return 0;
    }
    ID3D11Texture2D* tex = nullptr;
    if (res == nullptr || FAILED(res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&tex)))) {
      release(res);
      dup_->ReleaseFrame();
      // A desktop image that cannot be read time after time is a failure, not a still
      // screen.
      return ++textureFailures_ >= kTextureTries ? -1 : 0;
    }
    textureFailures_ = 0;
    context_->CopyResource(staging_, tex);
    release(tex);
    release(res);
    dup_->ReleaseFrame();
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context_->Map(staging_, 0, D3D11_MAP_READ, 0, &mapped))) return -1;
    BgraToI420(static_cast<const uint8_t*>(mapped.pData), static_cast<int>(mapped.RowPitch), W(), H(),
               MutablePicture());
    context_->Unmap(staging_, 0);
    hasFrame_ = true;
    return 1;
  }

 private:
  static constexpr int kTextureTries = 30;

  bool openOn(IDXGIAdapter1* adapter, IDXGIOutput* output, CreateDeviceFn& createDevice) {
    if (createDevice == nullptr) createDevice = systemExport<CreateDeviceFn>(L"d3d11.dll", "D3D11CreateDevice");
    if (createDevice == nullptr) return false;
    if (FAILED(createDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, 7, &device_, nullptr,
                            &context_)))
      return false;
    IDXGIOutput1* output1 = nullptr;
    if (FAILED(output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1)))) return false;
    const HRESULT hr = output1->DuplicateOutput(device_, &dup_);
    release(output1);
    if (hr == E_NOTIMPL) noDuplication.store(true);
    if (FAILED(hr)) return false;
    DXGI_OUTDUPL_DESC d{};
    dup_->GetDesc(&d);
    if (d.ModeDesc.Format != DXGI_FORMAT_B8G8R8A8_UNORM ||
        (d.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED && d.Rotation != DXGI_MODE_ROTATION_IDENTITY))
      return false;
    D3D11_TEXTURE2D_DESC t{};
    t.Width = d.ModeDesc.Width;
    t.Height = d.ModeDesc.Height;
    t.MipLevels = 1;
    t.ArraySize = 1;
    t.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    t.SampleDesc.Count = 1;
    t.Usage = D3D11_USAGE_STAGING;
    t.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(device_->CreateTexture2D(&t, nullptr, &staging_))) return false;
    if (!Allocate(Even(int(d.ModeDesc.Width)), Even(int(d.ModeDesc.Height)))) return false;
    method_ = kDxgi;
    return true;
  }

  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  IDXGIOutputDuplication* dup_ = nullptr;
  ID3D11Texture2D* staging_ = nullptr;
  int textureFailures_ = 0;
};

class WinOpener final : public Opener {
 public:
  std::unique_ptr<Capture> OpenDuplication(const MonitorEntry& m) override {
    if (!DuplicationMayWork()) return nullptr;
    auto c = std::make_unique<DxgiCapture>();
    if (!c->Open(m)) return nullptr;
    return c;
  }
  std::unique_ptr<Capture> OpenGdi(const MonitorEntry& m, int* code) override {
    auto c = std::make_unique<GdiCapture>();
    *code = c->Open(m);
    if (*code != 0) return nullptr;
    return c;
  }
};

}  // namespace

Opener& NativeOpener() {
  static WinOpener opener;
  return opener;
}

}  // namespace orvanta::winplat
