/*
 * Connects the start-up's hooks to the Windows elevation code. Special modes are decided from the
 * elevation command line, the button is started only on the native Windows platform with
 * elevate::Request as its action, and readiness is signalled from the process's own arguments.
 */
#include "cmd/orvanta-agent/elevation.h"

#include "elevate/button.h"
#include "elevate/elevate.h"
#include "winplat/platform.h"

namespace orvanta::startup {

void WireElevation(Config& config) {
  config.RunSpecialMode = [](Arguments) { return elevate::SpecialMode(); };
  config.ElevateButton = [](std::stop_token stop, std::shared_ptr<agent::Platform> platform,
                            std::shared_ptr<agent::UI>, std::shared_ptr<agent::Writer> out,
                            std::function<void()> cancel) {
    auto windows = std::dynamic_pointer_cast<winplat::Platform>(platform);
    // Any other platform implementation, such as a test's, gets no button.
    if (!windows) return;
    elevate::StartButton(
        stop, windows->EnableElevate(), [windows](std::string_view text) { windows->Announce(text); }, std::move(out),
        std::move(cancel), elevate::Request);
  };
  config.SystemReady = [](Arguments) {
    const std::vector<std::string> args = elevate::CommandLineArgs();
    // The first two arguments are skipped and the rest passed on. With fewer than two arguments
    // nothing is signalled; with exactly two an empty span is.
    if (args.size() >= 2) elevate::SignalReady(std::span<const std::string>(args).subspan(2));
  };
}

}  // namespace orvanta::startup
