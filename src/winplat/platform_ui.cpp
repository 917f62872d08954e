// The window side of the platform: every call goes to the bridge (UiBridge), which
// writes the window state and reads the user's requests. Without a window the calls do
// nothing, the requests do not exist and the questions are message boxes.
#include "winplat/platform.h"
#include "winplat/ui_bridge.h"
#include "winplat/ui_win.h"

namespace orvanta::winplat {

void UiBridgeDelete::operator()(UiBridge* p) const { delete p; }
UiBridgePtr NewUiBridge(Platform&) { return UiBridgePtr(new UiBridge(WindowModel(), WindowNative())); }

agent::ConsentResult Platform::Consent(std::stop_token stop, std::string_view name, std::string_view org,
                                       Duration timeout) {
  return ui_->Consent(stop, name, org, timeout);
}
bool Platform::Retry(std::string_view question) { return ui_->Retry(question); }
bool Platform::StartUI() { return !ui_->StartUI(false); }
agent::Request* Platform::CloseRequests() { return ui_->CloseRequests(); }
void Platform::Finished(std::string_view text) { ui_->Finished(text); }
agent::Request* Platform::EnableElevate() { return ui_->EnableElevate(); }

void Platform::CheckCode(std::string_view code) { ui_->CheckCode(code); }
agent::Request* Platform::EndRequests() { return ui_->EndRequests(); }
void Platform::SessionEnded(std::string_view reason) { ui_->SessionEnded(reason); }
void Platform::SessionStarted(std::string_view name, std::string_view org) { ui_->SessionStarted(name, org); }
void Platform::Status(std::string_view text) { ui_->Status(text); }

BoundedQueue<std::string>* Platform::ChatInput() { return ui_->ChatInput(); }
bool Platform::ChatReady() { return ui_->ChatReady(); }
void Platform::ChatShow(std::string_view text) { ui_->ChatShow(text); }
void Platform::ChatStart(std::string_view operator_label) { ui_->ChatStart(operator_label); }
void Platform::ChatStop() { ui_->ChatStop(); }
void Platform::FileNote(std::string_view text) { ui_->FileNote(text); }
void Platform::Announce(std::string_view text) { ui_->Announce(text); }

}  // namespace orvanta::winplat
