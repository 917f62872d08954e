// The window side of the platform: without a window every call does nothing, the
// questions are refused and the requests do not exist.
#include "winplat/platform.h"

namespace orvanta::winplat {

class UiBridge {};
void UiBridgeDelete::operator()(UiBridge* p) const { delete p; }
UiBridgePtr NewUiBridge(Platform&) { return nullptr; }

agent::ConsentResult Platform::Consent(std::stop_token, std::string_view, std::string_view, Duration) {
  return agent::kConsentRefused;
}
bool Platform::Retry(std::string_view) { return false; }
bool Platform::StartUI() { return false; }
agent::Request* Platform::CloseRequests() { return nullptr; }
void Platform::Finished(std::string_view) {}
agent::Request* Platform::EnableElevate() { return nullptr; }

void Platform::CheckCode(std::string_view) {}
agent::Request* Platform::EndRequests() { return nullptr; }
void Platform::SessionEnded(std::string_view) {}
void Platform::SessionStarted(std::string_view, std::string_view) {}
void Platform::Status(std::string_view) {}

BoundedQueue<std::string>* Platform::ChatInput() { return nullptr; }
bool Platform::ChatReady() { return false; }
void Platform::ChatShow(std::string_view) {}
void Platform::ChatStart(std::string_view) {}
void Platform::ChatStop() {}
void Platform::FileNote(std::string_view) {}

}  // namespace orvanta::winplat
