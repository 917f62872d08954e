#include "winplat/capture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "winplat/convert.h"

namespace orvanta::winplat {

bool Capture::Allocate(int w, int h) {
  try {
    picture_.assign(size_t(w) * h * 3 / 2, 128);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memset(picture_.data(), 16, size_t(w) * h);
  w_ = w;
  h_ = h;
  return true;
}

std::unique_ptr<Capture> OpenCapture(Opener& opener, int64_t index, const std::vector<MonitorEntry>& entries,
                                     Box virtualRect, int* code) {
  auto openOne = [&](const MonitorEntry& m, int* c) -> std::unique_ptr<Capture> {
    if (auto d = opener.OpenDuplication(m)) {
      *c = 0;
      return d;
    }
    return opener.OpenGdi(m, c);
  };
  if (index >= 0 && index < static_cast<int64_t>(entries.size()) && index < kMaxMonitors) {
    return openOne(entries[size_t(index)], code);
  }
  if (index != kAllMonitorsIndex) {
    *code = -100;
    return nullptr;
  }
  auto layout = LayOutComposite(entries, virtualRect, code);
  if (!layout) return nullptr;
  auto comp = std::make_unique<CompositeCapture>();
  comp->method_ = kDxgi;
  for (size_t i = 0; i < entries.size(); ++i) {
    int c = 0;
    auto part = openOne(entries[i], &c);
    if (!part) {
      *code = c;
      return nullptr;
    }
    const CompositeLayout::Part at = layout->parts[i];
    if (at.x + part->W() > layout->w || at.y + part->H() > layout->h) {
      *code = -112;
      return nullptr;
    }
    if (part->Method() == kGdi) comp->method_ = kGdi;
    comp->parts_.push_back({std::move(part), at.x, at.y});
  }
  if (!comp->Allocate(layout->w, layout->h)) {
    *code = -102;
    return nullptr;
  }
  *code = 0;
  return comp;
}

void CompositeCapture::copyPart(const Part& p) {
  const Capture& c = *p.capture;
  const int w = c.W(), h = c.H(), cw = W(), ch = H();
  const uint8_t* src = c.Picture();
  uint8_t* dst = MutablePicture();
  for (int r = 0; r < h; ++r) std::memcpy(dst + size_t(p.y + r) * cw + p.x, src + size_t(r) * w, size_t(w));
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* s = src + size_t(w) * h + size_t(plane) * (w / 2) * (h / 2);
    uint8_t* d = dst + size_t(cw) * ch + size_t(plane) * (cw / 2) * (ch / 2);
    for (int r = 0; r < h / 2; ++r)
      std::memcpy(d + size_t(p.y / 2 + r) * (cw / 2) + p.x / 2, s + size_t(r) * (w / 2), size_t(w / 2));
  }
}

int CompositeCapture::Next(int ms) {
  bool copied = false;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const int r = parts_[i].capture->Next(i == 0 ? ms : 0);
    if (r < 0) return r;
    if (r == 1 || !hasFrame_) {
      copyPart(parts_[i]);
      copied = true;
    }
  }
  hasFrame_ = true;
  return copied ? 1 : 0;
}

ScreenCapturer::ScreenCapturer(std::unique_ptr<Capture> c) : c_(std::move(c)) {
  const int w = c_->W(), h = c_->H();
  frame_.W = w;
  frame_.H = h;
  frame_.Y = c_->Picture();
  frame_.U = frame_.Y + size_t(w) * h;
  frame_.V = frame_.U + size_t(w / 2) * (h / 2);
  frame_.StrideY = w;
  frame_.StrideU = w / 2;
}

Result<agent::CaptureResult> ScreenCapturer::Next(Duration timeout) {
  if (!c_) return Fail("opname gesloten");
  const int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  const int r = c_->Next(static_cast<int>(std::min<int64_t>(ms, 1'000'000)));
  if (r < 0) return Fail("opname onderbroken (code " + std::to_string(r) + ")");
  return agent::CaptureResult{frame_, r == 1};
}

void ScreenCapturer::Close() { c_.reset(); }

void ChangedImage::Attach(uint8_t* a, uint8_t* b, int stride, int w, int h) {
  buf_[0] = a;
  buf_[1] = b;
  next_ = 0;
  stride_ = stride;
  w_ = w;
  h_ = h;
  have_ = false;
}

bool ChangedImage::ConvertChanged(uint8_t* dst) {
  uint8_t* cur = buf_[next_];
  if (!have_) {
    BgraToI420(cur, stride_, w_, h_, dst);
  } else if (BgraToI420Changed(cur, buf_[1 - next_], stride_, w_, h_, dst) == 0) {
    return false;
  }
  have_ = true;
  next_ = 1 - next_;
  return true;
}

bool BlitCapture::Start(const MonitorEntry& m, uint8_t* a, uint8_t* b) {
  monitor_ = m;
  const int w = Even(m.W()), h = Even(m.H());
  if (!Allocate(w, h)) return false;
  images_.Attach(a, b, w * 4, w, h);
  method_ = kGdi;
  lastLook_ = clock_.Monotonic();
  return true;
}

int BlitCapture::Next(int) {
  const MonoTime t = clock_.Monotonic();
  if (++calls_ >= kGeometryEvery || t - lastLook_ >= kGeometryPeriod) {
    calls_ = 0;
    lastLook_ = t;
    const Box now = CurrentRect(monitor_.handle);
    if (now != Box{monitor_.left, monitor_.top, monitor_.right, monitor_.bottom}) return kGeometryChanged;
  }
  if (!Blit(images_.Next())) return -1;
  if (!images_.ConvertChanged(MutablePicture())) return 0;
  hasFrame_ = true;
  return 1;
}

}  // namespace orvanta::winplat
