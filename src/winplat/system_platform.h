#pragma once
// The platform of the LocalSystem agent: the ordinary platform object, except that
// capture and input run on threads that follow the input desktop. It hands out no local
// files, no terminal and no restart (a RunOnce entry written by LocalSystem would never
// run at the user's logon).

#include <memory>

#include "winplat/follow.h"
#include "winplat/platform.h"

namespace orvanta::winplat {

class SystemPlatform final : public agent::Platform,
                             public agent::UI,
                             public agent::ScreenPlatform,
                             public agent::ChatUI,
                             public agent::FileNotifier,
                             public agent::AllMonitors,
                             public agent::InputStatter,
                             public agent::InputBlocker,
                             public agent::PrivacyScreen,
                             public agent::InventoryPlatform,
                             public agent::ClipboardPlatform,
                             public agent::DrawProvider {
 public:
  // Keeps the wrapped platform alive; starts the injection thread.
  SystemPlatform(std::shared_ptr<winplat::Platform> p, NewFollower follower);

  winplat::Platform& Wrapped() { return *p_; }

  double CPU() override { return p_->CPU(); }
  agent::ConsentResult Consent(std::stop_token stop, std::string_view name, std::string_view org,
                               Duration timeout) override {
    return p_->Consent(stop, name, org, timeout);
  }
  bool Retry(std::string_view question) override { return p_->Retry(question); }
  bool StartUI() override { return p_->StartUI(); }
  std::string EncoderSettings() override { return p_->EncoderSettings(); }
  agent::Request* CloseRequests() override { return p_->CloseRequests(); }
  void Finished(std::string_view text) override { p_->Finished(text); }

  void CheckCode(std::string_view code) override { p_->CheckCode(code); }
  agent::Request* EndRequests() override { return p_->EndRequests(); }
  void SessionEnded(std::string_view reason) override { p_->SessionEnded(reason); }
  void SessionStarted(std::string_view name, std::string_view org) override { p_->SessionStarted(name, org); }
  void Status(std::string_view text) override { p_->Status(text); }

  BoundedQueue<std::string>* ChatInput() override { return p_->ChatInput(); }
  bool ChatReady() override { return p_->ChatReady(); }
  void ChatShow(std::string_view text) override { p_->ChatShow(text); }
  void ChatStart(std::string_view label) override { p_->ChatStart(label); }
  void ChatStop() override { p_->ChatStop(); }
  void FileNote(std::string_view text) override { p_->FileNote(text); }

  std::vector<protocol::Monitor> Monitors() override { return p_->Monitors(); }
  // The capture runs on a thread of its own that follows the input desktop.
  Result<std::unique_ptr<agent::Capturer>> NewCapturer(int64_t monitor) override;
  Result<std::unique_ptr<agent::Encoder>> NewEncoder(int w, int h, int fps, int kbps) override {
    return p_->NewEncoder(w, h, fps, kbps);
  }
  // Queues to the desktop-following injection thread.
  agent::Injector& GetInjector() override { return inj_; }

  bool CanCaptureAll() override { return p_->CanCaptureAll(); }
  agent::InputStats GetInputStats() override { return p_->GetInputStats(); }
  OneSlot<bool>& BlockEscapes() override { return p_->BlockEscapes(); }
  Error BlockInput(bool on) override { return p_->BlockInput(on); }
  bool CanBlock() override { return p_->CanBlock(); }
  bool CanPrivacy() override { return p_->CanPrivacy(); }
  Error SetPrivacyScreen(bool on) override { return p_->SetPrivacyScreen(on); }
  Result<Collected> Inventory(std::stop_token stop, Duration limit) override { return p_->Inventory(stop, limit); }
  agent::Clipboard* GetClipboard() override { return p_->GetClipboard(); }
  agent::Drawer* GetDrawer() override { return p_->GetDrawer(); }

 private:
  std::shared_ptr<winplat::Platform> p_;
  NewFollower follower_;
  FollowInjector inj_;
};

// The Win32 follower: OpenInputDesktop, its name, SetThreadDesktop.
std::unique_ptr<DeskFollower> NewWinDeskFollower();

}  // namespace orvanta::winplat
