#pragma once
// Screen capture as the platform sees it, apart from the system calls: a capture gives
// I420 pictures of one monitor or of all monitors at once. The Win32 sources (desktop
// duplication, GDI) are subclasses made by an Opener; the choice between them, the
// all-monitors composite and the agent's Capturer are here and tested natively.
//
// Result codes of Next: 1 a new picture, 0 nothing new, -1 failure, -2 access to the
// duplicated output lost, -3 the monitor's geometry changed (reopen the capture).
// Open codes: -100 no such monitor, -101/-102 no memory, -110 fewer than 2 monitors for
// the composite, -111 composite too large, -112 a monitor does not fit the composite, and
// the GDI codes -1..-3.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/capabilities.h"
#include "base/clock.h"
#include "winplat/monitors.h"

namespace orvanta::winplat {

enum CaptureMethod : int { kDxgi = 1, kGdi = 2 };

class Capture {
 public:
  virtual ~Capture() = default;
  virtual int Next(int ms) = 0;
  int Method() const { return method_; }
  int W() const { return w_; }
  int H() const { return h_; }
  // The picture: Y (w*h, stride w), then U and V (each w/2 * h/2, stride w/2).
  const uint8_t* Picture() const { return picture_.data(); }
  bool HasFrame() const { return hasFrame_; }

 protected:
  // Returns false (no memory) when the picture cannot be allocated. Fills it black.
  bool Allocate(int w, int h);
  uint8_t* MutablePicture() { return picture_.data(); }
  int method_ = kGdi;
  bool hasFrame_ = false;

 private:
  friend class CompositeCapture;
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> picture_;
};

// Makes the captures of single monitors: by duplication (nullptr when that cannot be set
// up: the caller falls back) and by GDI (nullptr with a code).
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::unique_ptr<Capture> OpenDuplication(const MonitorEntry& m) = 0;
  virtual std::unique_ptr<Capture> OpenGdi(const MonitorEntry& m, int* code) = 0;
};

// Opens monitor index (0..15) of entries, or all of them (16) as one picture laid out
// over virtualRect. code is 0 on success.
std::unique_ptr<Capture> OpenCapture(Opener& opener, int64_t index, const std::vector<MonitorEntry>& entries,
                                     Box virtualRect, int* code);

// The output that wanted(output) accepts, looking through the adapters in order and
// through each adapter's outputs in order; the duplication's search for a monitor.
// adapterAt(index, A**) and outputAt(A*, index, O**) return a COM result. Each
// enumeration ends at its first failure of any kind, the end of the list or another: a
// failed call gives no object to use. release(p) is called for every object not returned;
// the caller releases the adapter and output returned, {nullptr, nullptr} when none fits.
template <typename A, typename O, typename AdapterAt, typename OutputAt, typename Wanted, typename Release>
std::pair<A*, O*> FindOutput(AdapterAt adapterAt, OutputAt outputAt, Wanted wanted, Release release) {
  A* adapter = nullptr;
  for (unsigned a = 0; adapterAt(a, &adapter) >= 0 && adapter != nullptr; ++a) {
    O* output = nullptr;
    for (unsigned i = 0; outputAt(adapter, i, &output) >= 0 && output != nullptr; ++i) {
      if (wanted(output)) return {adapter, output};
      release(output);
      output = nullptr;
    }
    release(adapter);
    adapter = nullptr;
  }
  return {nullptr, nullptr};
}

// The all-monitors picture, one capture per monitor inside it.
class CompositeCapture final : public Capture {
 public:
  int Next(int ms) override;

 private:
  friend std::unique_ptr<Capture> OpenCapture(Opener&, int64_t, const std::vector<MonitorEntry>&, Box, int*);
  struct Part {
    std::unique_ptr<Capture> capture;
    int x, y;
  };
  void copyPart(const Part& p);
  std::vector<Part> parts_;
};

// The agent's Capturer over a capture; the frame aliases the capture's picture.
class ScreenCapturer final : public agent::Capturer {
 public:
  explicit ScreenCapturer(std::unique_ptr<Capture> c);
  Result<agent::CaptureResult> Next(Duration timeout) override;
  void Close() override;
  // "DXGI" or "GDI".
  static const char* MethodName(int method) { return method == kDxgi ? "DXGI" : "GDI"; }

 private:
  std::unique_ptr<Capture> c_;
  agent::Frame frame_;
};

// The newest BGRA image against the one before it, in two buffers that take turns, so that
// nothing is copied: the source writes each image into the buffer Next(), then
// ConvertChanged() compares it with the previous image and converts the rows that differ
// (all of them for the first image) in one pass. When any did, that buffer holds the
// previous image from then on.
class ChangedImage {
 public:
  // a, b: two buffers of h rows of w*4 bytes, stride apart; they must outlive this.
  void Attach(uint8_t* a, uint8_t* b, int stride, int w, int h);
  uint8_t* Next() const { return buf_[next_]; }
  // dst: the I420 picture (w*h*3/2 bytes) that holds the previous image's conversion.
  // False when the new image equals the previous one (dst is left alone).
  bool ConvertChanged(uint8_t* dst);

 private:
  uint8_t* buf_[2] = {nullptr, nullptr};
  int next_ = 0;
  int stride_ = 0, w_ = 0, h_ = 0;
  bool have_ = false;
};

// A capture that copies the monitor's pixels into BGRA images of its own (GDI): two
// images take turns, so the new one is compared with the previous one without a copy, and
// only the rows that changed are converted into the picture. Every kGeometryEvery
// pictures, and at the latest kGeometryPeriod after the last look (at a low frame rate 30
// pictures take far longer than a second), it reads the monitor's rectangle again and
// reports a change of position or size as kGeometryChanged, so that the media loop opens
// a new capture.
class BlitCapture : public Capture {
 public:
  static constexpr int kGeometryEvery = 30;
  static constexpr Duration kGeometryPeriod = std::chrono::seconds(1);
  static constexpr int kGeometryChanged = -3;
  int Next(int ms) override;

 protected:
  explicit BlitCapture(Clock& clock = SystemClock()) : clock_(clock) {}
  // The monitor as opened, and the two images (h rows of w*4 bytes, stride w*4) that the
  // subclass owns; w and h are the monitor's even size. False: no memory for the picture.
  bool Start(const MonitorEntry& m, uint8_t* a, uint8_t* b);
  // Copies the monitor's pixels into image `into`; false on failure.
  virtual bool Blit(uint8_t* into) = 0;
  // The monitor's rectangle now; an empty one when the monitor is gone.
  virtual Box CurrentRect(intptr_t monitor) = 0;
  const MonitorEntry& Monitor() const { return monitor_; }

 private:
  Clock& clock_;
  MonitorEntry monitor_;
  ChangedImage images_;
  int calls_ = 0;
  MonoTime lastLook_{};
};

}  // namespace orvanta::winplat
