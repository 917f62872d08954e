#pragma once
// The program's platform where no window can be opened (the Linux build, and the
// Windows build until its own platform takes over): nobody can be asked, so every
// consent question is refused, and it says so in the run's output.

#include <memory>
#include <string>
#include <string_view>

#include "agent/platform.h"
#include "agent/text_log.h"

namespace orvanta::startup {

inline constexpr std::string_view kNoConsentWithoutWindow =
    "Zonder venster kan niemand toestemming geven; het verzoek is geweigerd.\n";

class WindowlessPlatform final : public agent::Platform {
 public:
  explicit WindowlessPlatform(std::shared_ptr<agent::Writer> out) : out_(std::move(out)) {}

  double CPU() override { return 0; }
  agent::ConsentResult Consent(std::stop_token, std::string_view, std::string_view, Duration) override {
    if (out_) out_->Write(kNoConsentWithoutWindow);
    return agent::kConsentRefused;
  }
  bool Retry(std::string_view) override { return false; }
  bool StartUI() override { return false; }
  std::string EncoderSettings() override { return "geen"; }
  agent::Request* CloseRequests() override { return nullptr; }
  void Finished(std::string_view) override {}

 private:
  std::shared_ptr<agent::Writer> out_;
};

}  // namespace orvanta::startup
