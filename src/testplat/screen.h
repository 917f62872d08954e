#pragma once
// A synthetic screen for tests and the Linux build: monitors of known sizes, each
// captured as a known picture, the real VP8 encoder, and a recording injector.
//
// The picture (I420, contiguous planes): luma 220 in the left half and 30 in the right
// half, chroma 128, and a bar 16 pixels wide of luma 128 in the lower quarter that moves
// 4 pixels to the right with every capture while the screen is moving. A console that
// decodes the stream can check the two halves.
//
// Every screen event is kept in events(): "capturer M", "close capturer M",
// "encoder WxH FPS KBPS", "rate FPS KBPS", "key frame" (an encode asked for a key frame),
// "close encoder". The injector keeps its own (RecordingInjector).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/capabilities.h"
#include "base/clock.h"
#include "testplat/channels.h"
#include "testplat/testplat.h"

namespace orvanta::testplat {

class Screen : public agent::ScreenPlatform {
 public:
  static constexpr int kBright = 220, kDark = 30;

  // Two monitors by default: 0 (primary, 320x240) and 1 (240x160). The clock paces a
  // still screen's captures and stamps the encoder's frames; it must outlive the screen.
  explicit Screen(std::vector<protocol::Monitor> monitors = {{0, 320, 240, true}, {1, 240, 160, false}},
                  Clock& clock = SystemClock());

  // While not moving, the picture stays the same and a capture waits its time-out and
  // reports no change.
  void SetMoving(bool moving);
  // A new size for a monitor (even numbers); capturers of it deliver it from their next
  // capture on.
  void SetSize(int64_t monitor, int w, int h);
  // Pictures encoded so far, by all encoders.
  int64_t Encoded();

  EventLog& events() { return events_; }
  RecordingInjector& injector() { return injector_; }

  // agent::ScreenPlatform
  std::vector<protocol::Monitor> Monitors() override;
  // Any monitor of the table, or protocol::kAllMonitors (all of them side by side).
  Result<std::unique_ptr<agent::Capturer>> NewCapturer(int64_t monitor) override;
  Result<std::unique_ptr<agent::Encoder>> NewEncoder(int w, int h, int fps, int kbps) override;
  agent::Injector& GetInjector() override { return injector_; }

  // Paints picture number n of size w x h into buf (w * h * 3 / 2 bytes).
  static void Paint(std::vector<uint8_t>& buf, int w, int h, int64_t n);

 private:
  class SynthCapturer;
  class RecordingEncoder;
  std::pair<int, int> SizeOf(int64_t monitor);

  Clock& clock_;
  EventLog events_;
  RecordingInjector injector_;
  std::mutex mu_;
  std::vector<protocol::Monitor> monitors_;
  bool moving_ = true;
  int64_t encoded_ = 0;
};

// The test platform with the synthetic screen: all a session needs to stream.
class PlatformWithScreen final : public Platform, public Screen {
 public:
  explicit PlatformWithScreen(bool window = false) : Platform(window) {}
};

}  // namespace orvanta::testplat
