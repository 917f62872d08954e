/*
 * Implements the synthetic screen. Capturers paint the known picture into their own buffers, and
 * encoders wrap the real VP8 encoder, counting frames and logging events. Both keep a reference to
 * their Screen and read its monitor table, moving flag and encode count under its mutex, so the
 * Screen must outlive them. The size is looked up again on each capture, so SetSize shows from the
 * next frame on.
 */
#include "testplat/screen.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/vp8_encoder.h"
#include "protocol/control.h"

namespace orvanta::testplat {

class Screen::SynthCapturer final : public agent::Capturer {
 public:
  SynthCapturer(Screen& s, int64_t monitor) : s_(s), monitor_(monitor) {}

  Result<agent::CaptureResult> Next(Duration timeout) override {
    const auto [w, h] = s_.SizeOf(monitor_);
    bool moving;
    {
      std::lock_guard lock(s_.mu_);
      moving = s_.moving_;
    }
    const bool resized = w != w_ || h != h_;
    // Repaints on the first capture, after a size change, and while moving. n_ counts only painted
    // pictures, so the bar advances once per repaint. Otherwise the capture sleeps the whole
    // timeout on the screen's clock and returns the previous picture marked unchanged.
    if (resized || moving || n_ == 0) {
      w_ = w;
      h_ = h;
      // I420 needs w*h luma bytes plus two quarter-size chroma planes: 320x240 gives 76800 + 38400
      // = 115200 bytes.
      buf_.resize(static_cast<size_t>(w) * h * 3 / 2);
      Paint(buf_, w, h, n_++);
    } else {
      s_.clock_.SleepFor(timeout, {});  // waiting for a change that does not come
    }
    return agent::CaptureResult{agent::ContiguousI420(buf_.data(), w_, h_), resized || moving};
  }

  // Only the first close is logged, however often Close is called.
  void Close() override {
    if (!closed_) s_.events_.Add("close capturer " + std::to_string(monitor_));
    closed_ = true;
  }

 private:
  Screen& s_;
  const int64_t monitor_;
  int w_ = 0, h_ = 0;
  int64_t n_ = 0;
  std::vector<uint8_t> buf_;
  bool closed_ = false;
};

class Screen::RecordingEncoder final : public agent::Encoder {
 public:
  RecordingEncoder(Screen& s, std::unique_ptr<codec::Vp8Encoder> enc) : s_(s), enc_(std::move(enc)) {}

  Result<agent::EncodedFrame> Encode(const agent::Frame& frame, bool force_key) override {
    if (force_key) s_.events_.Add("key frame");
    {
      std::lock_guard lock(s_.mu_);
      ++s_.encoded_;
    }
    return enc_->Encode(frame, force_key);
  }
  void SetRate(int fps, int kbps) override {
    s_.events_.Add("rate " + std::to_string(fps) + " " + std::to_string(kbps));
    enc_->SetRate(fps, kbps);
  }
  // Only the first close is logged, but the inner encoder's Close runs on every call.
  void Close() override {
    if (!closed_) s_.events_.Add("close encoder");
    closed_ = true;
    enc_->Close();
  }

 private:
  Screen& s_;
  std::unique_ptr<codec::Vp8Encoder> enc_;
  bool closed_ = false;
};

Screen::Screen(std::vector<protocol::Monitor> monitors, Clock& clock) : clock_(clock), monitors_(std::move(monitors)) {}

void Screen::SetMoving(bool moving) {
  std::lock_guard lock(mu_);
  moving_ = moving;
}

void Screen::SetSize(int64_t monitor, int w, int h) {
  std::lock_guard lock(mu_);
  for (auto& m : monitors_) {
    if (m.I == monitor) {
      m.W = w;
      m.H = h;
    }
  }
}

int64_t Screen::Encoded() {
  std::lock_guard lock(mu_);
  return encoded_;
}

std::vector<protocol::Monitor> Screen::Monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

// For kAllMonitors, widths add up and the height is the tallest, so the two default monitors give
// 560x240. An unknown monitor gives 0x0, which NewCapturer treats as missing.
std::pair<int, int> Screen::SizeOf(int64_t monitor) {
  std::lock_guard lock(mu_);
  int w = 0, h = 0;
  for (const auto& m : monitors_) {
    if (monitor == protocol::kAllMonitors) {
      w += static_cast<int>(m.W);
      h = std::max(h, static_cast<int>(m.H));
    } else if (m.I == monitor) {
      return {static_cast<int>(m.W), static_cast<int>(m.H)};
    }
  }
  return {w, h};
}

Result<std::unique_ptr<agent::Capturer>> Screen::NewCapturer(int64_t monitor) {
  if (SizeOf(monitor).first <= 0) return Fail("beeldscherm " + std::to_string(monitor) + " bestaat niet");
  events_.Add("capturer " + std::to_string(monitor));
  return std::make_unique<SynthCapturer>(*this, monitor);
}

Result<std::unique_ptr<agent::Encoder>> Screen::NewEncoder(int w, int h, int fps, int kbps) {
  // Opens a single-threaded VP8 encoder on the screen's clock; fps goes only into the event text
  // here.
  auto enc = codec::Vp8Encoder::Open({.w = w, .h = h, .kbps = kbps, .threads = 1}, clock_);
  if (!enc) return Fail(enc.error());
  events_.Add("encoder " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(fps) + " " +
              std::to_string(kbps));
  return std::make_unique<RecordingEncoder>(*this, std::move(*enc));
}

void Screen::Paint(std::vector<uint8_t>& buf, int w, int h, int64_t n) {
  const size_t luma = static_cast<size_t>(w) * h;
  // The bar starts at 4*n modulo (w-16), so it wraps before leaving the row: for w=320 it goes 0,
  // 4, ..., 300, then back to 0. std::max keeps the modulus at least 1 for tiny widths.
  const int bar = static_cast<int>((n * 4) % std::max(w - 16, 1));
  for (int y = 0; y < h; ++y) {
    uint8_t* row = buf.data() + static_cast<size_t>(y) * w;
    std::memset(row, kBright, static_cast<size_t>(w / 2));
    std::memset(row + w / 2, kDark, static_cast<size_t>(w - w / 2));
    // Only rows in the lower quarter get the bar; min cuts it short when fewer than 16 pixels
    // remain in the row.
    if (y >= h * 3 / 4) std::memset(row + bar, 128, static_cast<size_t>(std::min(16, w - bar)));
  }
  // Sets both chroma planes to the neutral 128, so the picture has no colour.
  std::memset(buf.data() + luma, 128, buf.size() - luma);
}

}  // namespace orvanta::testplat
