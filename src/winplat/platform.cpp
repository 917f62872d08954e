// The platform object: construction, settings, CPU load, screen, input and restart.
#include "winplat/platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "codec/vp8_encoder.h"
#include "winplat/native.h"
#include "winplat/restart.h"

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

namespace {
SystemSeams g_seams;  // set before the threads that read it start
}  // namespace

void SetSystemSeams(SystemSeams seams) { g_seams = std::move(seams); }
const SystemSeams& CurrentSystemSeams() { return g_seams; }

Platform::Platform() = default;
Platform::~Platform() = default;

std::shared_ptr<Platform> Platform::New() {
  InitDpi();
  NativeMonitors().Refresh();
  std::shared_ptr<Platform> p(new Platform());
  p->tuning_ = ReadTuning([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  p->ui_ = NewUiBridge(*p);
#ifdef OV_E2E_SEAMS
  if (const char* folder = std::getenv("ORVANTA_E2E_SEAMS"); folder != nullptr && *folder != '\0') {
    SetSystemSeams({true, folder});
  }
#endif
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

std::vector<protocol::Monitor> Platform::Monitors() {
  std::lock_guard lock(mu_);
  MonitorTable& table = NativeMonitors();
  table.Refresh();
  std::vector<protocol::Monitor> out;
  const auto entries = table.Entries();
  for (size_t i = 0; i < entries.size(); ++i)
    out.push_back({static_cast<int64_t>(i), entries[i].W(), entries[i].H(), entries[i].primary});
  return out;
}

Result<std::unique_ptr<agent::Capturer>> Platform::NewCapturer(int64_t monitor) {
  std::unique_ptr<Capture> c;
  int code = 0;
  {
    std::lock_guard lock(mu_);
    MonitorTable& table = NativeMonitors();
    table.Refresh();
    c = OpenCapture(NativeOpener(), monitor, table.Entries(), table.VirtualRect(), &code);
  }
  if (!c) {
    return Fail("opname van scherm " + std::to_string(monitor) + " niet te openen (code " + std::to_string(code) +
                ")");
  }
  std::printf("Opname gestart: scherm %d, %dx%d, %s\n", static_cast<int>(monitor), c->W(), c->H(),
              ScreenCapturer::MethodName(c->Method()));
  std::fflush(stdout);
  return std::make_unique<ScreenCapturer>(std::move(c));
}

Result<std::unique_ptr<agent::Encoder>> Platform::NewEncoder(int w, int h, int, int kbps) {
  codec::Vp8Settings s{.w = w,
                       .h = h,
                       .kbps = kbps,
                       .threads = EncoderThreads(logicalProcessors()),
                       .cpuUsed = tuning_.cpuUsed,
                       .staticTh = tuning_.staticTh};
  auto enc = codec::Vp8Encoder::Open(s);
  if (!enc) return Fail(enc.error());
  return std::unique_ptr<agent::Encoder>(std::move(*enc));
}

agent::Injector& Platform::GetInjector() { return inj_; }

bool Platform::CanCaptureAll() { return true; }

agent::InputStats Platform::GetInputStats() { return NativeInputStats(); }

Error Platform::Restart(std::string_view mode) { return RestartComputer(NativeRestartSystem(), mode); }

std::vector<std::string> Platform::RestartModes() { return {"normal"}; }

}  // namespace orvanta::winplat
