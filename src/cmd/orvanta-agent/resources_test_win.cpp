// The program's resources as Windows (here Wine) reads them: the manifest, which the
// loader activates for the process, the version and the icon, and what the manifest
// changes for the elevation button.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/system_library.h"
#include "cmd/version.h"
#include "winplat/ui_bridge.h"
#include "winplat/ui_win.h"

namespace orvanta {
namespace {

std::string resource(LPCWSTR type) {
  HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(1), type);
  if (r == nullptr) return {};
  HGLOBAL g = LoadResource(nullptr, r);
  const void* p = g ? LockResource(g) : nullptr;
  return p ? std::string(static_cast<const char*>(p), SizeofResource(nullptr, r)) : std::string();
}

TEST(Resources, ManifestVersionAndIcon) {
  const std::string manifest = resource(RT_MANIFEST);
  for (const char* part : {"level=\"asInvoker\"", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                           ">PerMonitorV2</dpiAwareness>", ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }

  std::string version = resource(RT_VERSION);  // VerQueryValueW may write into its block
  ASSERT_FALSE(version.empty());
  using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  const auto query = SystemFunction<QueryFn>(L"version.dll", "VerQueryValueW");
  ASSERT_NE(query, nullptr);
  void* p = nullptr;
  UINT n = 0;
  ASSERT_TRUE(query(version.data(), L"\\", &p, &n));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
  EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 2u);
  EXPECT_EQ(fixed->dwFileVersionLS, 90u << 16);
  const auto text = [&](const wchar_t* name) {
    void* v = nullptr;
    UINT len = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\041304B0\\") + name;
    if (!query(version.data(), path.c_str(), &v, &len) || len == 0) return std::wstring();
    return std::wstring(static_cast<const wchar_t*>(v));
  };
  EXPECT_EQ(text(L"ProductName"), L"Orvanta");
  const std::string build = OV_VERSION_TEXT;
  EXPECT_EQ(text(L"ProductVersion"), std::wstring(build.begin(), build.end()));
  EXPECT_EQ(text(L"FileVersion"), std::wstring(build.begin(), build.end()));

  for (int size : {16, 32, 48, 96}) {
    HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    EXPECT_NE(icon, nullptr) << size;
    if (icon) DestroyIcon(icon);
  }
}

// The manifest's common controls 6 are what make the elevation button draw its shield
// (BCM_SETSHIELD). Wine's version of that button takes the message without drawing a
// shield (it answers 0), so what is checked here is that the button is the version 6 one:
// it answers BCM_GETIDEALSIZE, which the older button of user32 leaves unanswered.
TEST(Resources, TheElevationButtonIsTheCommonControls6Button) {
  using namespace winplat;
  static UiBridge bridge(WindowModel(), WindowNative());
  ASSERT_FALSE(bridge.StartUI(false));
  ASSERT_NE(bridge.EnableElevate(), nullptr);
  HWND button = nullptr;
  for (int i = 0; i < 1000 && !(button && IsWindowVisible(button)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    button = GetDlgItem(Handles().main, kIdElevate);
  }
  ASSERT_TRUE(button && IsWindowVisible(button));
  SIZE ideal{};
  EXPECT_TRUE(SendMessageW(button, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)));
  EXPECT_GT(ideal.cx, 0);
}

}  // namespace
}  // namespace orvanta
