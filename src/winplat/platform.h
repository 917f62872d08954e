#pragma once
// The Windows platform object: the one object through which the agent reaches Windows.
// The start-up creates it once (New) and hands it to the agent both as the platform and
// as the user interface. It implements every capability that the agent asks of a
// platform; each group of methods lives in its own file:
//
//   platform.cpp        construction, settings from the environment, CPU load, monitors,
//                       capture, encoder, input, restart
//   platform_ui.cpp     the window side: UI, ChatUI, FileNotifier, Consent, Retry,
//                       StartUI, Finished, CloseRequests, EnableElevate (UiBridge)
//   platform_files.cpp  Files and Terminal (the local files and shells)
//   platform_extra.cpp  inventory
//   overlay_win.cpp     drawing
//   block_win.cpp       input blocking; privacy_win.cpp the privacy screen;
//   clip_win.cpp        the clipboard
//
// Lifetime: the object lives for the whole process; everything it hands out (capturers,
// encoders, the injector, the clipboard...) must not outlive it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/capabilities.h"
#include "agent/platform.h"
#include "winplat/cpu_meter.h"
#include "winplat/settings.h"

namespace orvanta::winplat {

class Platform;
class SystemPlatform;

// The window side of the platform, defined with the window's code. Created by the
// platform's constructor through NewUiBridge; may be null.
class UiBridge;
struct UiBridgeDelete {
  void operator()(UiBridge* p) const;
};
using UiBridgePtr = std::unique_ptr<UiBridge, UiBridgeDelete>;
UiBridgePtr NewUiBridge(Platform& platform);

// The input sink of the user agent: injects on the calling thread.
class Injector final : public agent::Injector {
 public:
  void SetMonitor(int64_t i) override;
  void MouseMove(int x, int y) override;
  void MouseButton(char b, bool down) override;
  void Wheel(int dx, int dy) override;
  void Key(uint16_t code, bool extended, bool down) override;
  void Unicode(std::span<const uint16_t> units) override;
};

class Platform : public std::enable_shared_from_this<Platform>,
                 public agent::Platform,
                 public agent::UI,
                 public agent::ScreenPlatform,
                 public agent::ChatUI,
                 public agent::FileNotifier,
                 public agent::AllMonitors,
                 public agent::InputStatter,
                 public agent::InputBlocker,
                 public agent::PrivacyScreen,
                 public agent::Restarter,
                 public agent::InventoryPlatform,
                 public agent::ClipboardPlatform,
                 public agent::DrawProvider,
                 public agent::FilesPlatform,
                 public agent::TermProvider {
 public:
  // Makes the process per-monitor DPI aware, lists the monitors once and reads the
  // encoder settings from the environment. Cannot fail.
  static std::shared_ptr<Platform> New();
  ~Platform() override;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // ---- agent::Platform (CPU, EncoderSettings: platform.cpp; the rest: platform_ui.cpp)
  double CPU() override;
  agent::ConsentResult Consent(std::stop_token stop, std::string_view name, std::string_view org,
                               Duration timeout) override;
  bool Retry(std::string_view question) override;
  bool StartUI() override;
  std::string EncoderSettings() override;
  agent::Request* CloseRequests() override;
  void Finished(std::string_view text) override;
  // Shows the elevation button; its clicks arrive in the returned signal (nullptr
  // without a window).
  agent::Request* EnableElevate();
  // The elevation's status texts: shown also in the session bar.
  void Announce(std::string_view text);
  // For the LocalSystem agent: a platform whose capture and input follow the input
  // desktop. Called once.
  std::shared_ptr<SystemPlatform> FollowDesktop();

  // ---- agent::UI (platform_ui.cpp)
  void CheckCode(std::string_view code) override;
  agent::Request* EndRequests() override;
  void SessionEnded(std::string_view reason) override;
  void SessionStarted(std::string_view name, std::string_view org) override;
  void Status(std::string_view text) override;

  // ---- agent::ChatUI, agent::FileNotifier (platform_ui.cpp)
  BoundedQueue<std::string>* ChatInput() override;
  bool ChatReady() override;
  void ChatShow(std::string_view text) override;
  void ChatStart(std::string_view operator_label) override;
  void ChatStop() override;
  void FileNote(std::string_view text) override;

  // ---- agent::ScreenPlatform (platform.cpp)
  std::vector<protocol::Monitor> Monitors() override;
  Result<std::unique_ptr<agent::Capturer>> NewCapturer(int64_t monitor) override;
  Result<std::unique_ptr<agent::Encoder>> NewEncoder(int w, int h, int fps, int kbps) override;
  agent::Injector& GetInjector() override;

  // ---- agent::AllMonitors, agent::InputStatter, agent::Restarter (platform.cpp)
  bool CanCaptureAll() override;
  agent::InputStats GetInputStats() override;
  Error Restart(std::string_view mode) override;
  std::vector<std::string> RestartModes() override;

  // ---- blocking (block_win.cpp), privacy (privacy_win.cpp), clipboard (clip_win.cpp),
  // drawing (overlay_win.cpp), inventory (platform_extra.cpp)
  OneSlot<bool>& BlockEscapes() override;
  Error BlockInput(bool on) override;
  bool CanBlock() override;
  bool CanPrivacy() override;
  Error SetPrivacyScreen(bool on) override;
  agent::Clipboard* GetClipboard() override;
  agent::Drawer* GetDrawer() override;
  Result<Collected> Inventory(std::stop_token stop, Duration limit) override;

  // ---- agent::FilesPlatform, agent::TermProvider (platform_files.cpp)
  std::shared_ptr<agent::FileSystem> Files() override;
  std::shared_ptr<agent::TermStarter> Terminal() override;

  // The encoder settings read at construction.
  const EncoderTuning& Tuning() const { return tuning_; }

 private:
  Platform();

  // Guards the monitor table while it is listed or a capture is opened.
  std::mutex mu_;
  Injector inj_;
  CpuMeter cpu_;
  EncoderTuning tuning_;
  UiBridgePtr ui_;
};

}  // namespace orvanta::winplat
