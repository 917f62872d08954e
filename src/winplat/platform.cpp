// The platform object: construction, settings, CPU load, screen, input and restart.
#include "winplat/platform.h"

#include <windows.h>

#include <cstdlib>

namespace orvanta::winplat {

namespace {

int64_t fileTimeNs(const FILETIME& ft) {
  return static_cast<int64_t>((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) * 100;
}

int logicalProcessors() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

}  // namespace

Platform::Platform() = default;
Platform::~Platform() = default;

std::shared_ptr<Platform> Platform::New() {
  std::shared_ptr<Platform> p(new Platform());
  p->tuning_ = ReadTuning([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  p->ui_ = NewUiBridge(*p);
  return p;
}

double Platform::CPU() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return cpu_.Sample(fileTimeNs(now), fileTimeNs(kernel) + fileTimeNs(user), logicalProcessors());
}

std::string Platform::EncoderSettings() { return EncoderSettingsText(tuning_); }

std::shared_ptr<SystemPlatform> Platform::FollowDesktop() { return nullptr; }

std::vector<protocol::Monitor> Platform::Monitors() { return {}; }

Result<std::unique_ptr<agent::Capturer>> Platform::NewCapturer(int64_t monitor) {
  return Fail("opname van scherm " + std::to_string(monitor) + " niet te openen (code -100)");
}

Result<std::unique_ptr<agent::Encoder>> Platform::NewEncoder(int, int, int, int) {
  return Fail("VP8-encoder niet te starten (code -3)");
}

agent::Injector& Platform::GetInjector() { return inj_; }

bool Platform::CanCaptureAll() { return true; }

agent::InputStats Platform::GetInputStats() { return {}; }

Error Platform::Restart(std::string_view mode) {
  if (mode != "normal") return Error("onbekende soort herstart");
  return Error("herstart niet beschikbaar");
}

std::vector<std::string> Platform::RestartModes() { return {"normal"}; }

void Injector::SetMonitor(int64_t) {}
void Injector::MouseMove(int, int) {}
void Injector::MouseButton(char, bool) {}
void Injector::Wheel(int, int) {}
void Injector::Key(uint16_t, bool, bool) {}
void Injector::Unicode(std::span<const uint16_t>) {}

}  // namespace orvanta::winplat
