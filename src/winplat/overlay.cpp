#include "winplat/overlay.h"

#include <algorithm>

namespace orvanta::winplat {

uint32_t OverlayColour(int index) {
  static constexpr uint32_t kColours[4] = {0x281EE6, 0x00C8FA, 0x3CAA14, 0xE66E1E};
  return kColours[index & 3];
}

Rect OverlayBounds(const Rect& mapping, const std::optional<MonitorEntry>& monitor0, int screenW, int screenH) {
  if (mapping.w >= 2 && mapping.h >= 2) return mapping;
  if (monitor0) return {monitor0->left, monitor0->top, monitor0->W(), monitor0->H()};
  return {0, 0, screenW, screenH};
}

int OverlayModel::ScaleX(int v) const { return static_cast<int>(int64_t(v) * (bounds_.w - 1) / 65535); }
int OverlayModel::ScaleY(int v) const { return static_cast<int>(int64_t(v) * (bounds_.h - 1) / 65535); }

void OverlayModel::Point(int x, int y, int colour, uint64_t now) {
  pointer_ = {ScaleX(x), ScaleY(y)};
  pointerColour_ = colour;
  pointerTime_ = now;
  pointerShown_ = true;
}

bool OverlayModel::Line(std::span<const int> xy, int colour, uint64_t now) {
  const size_t n = xy.size() / 2;
  if (xy.size() % 2 != 0 || n < 1 || n > kOverlayMaxPoints) return false;
  if (strokes_.size() >= kOverlayMaxStrokes) strokes_.pop_front();
  OverlayStroke s{colour, now, {}};
  for (size_t i = 0; i < n; ++i) s.points.emplace_back(ScaleX(xy[2 * i]), ScaleY(xy[2 * i + 1]));
  strokes_.push_back(std::move(s));
  return true;
}

void OverlayModel::Clear() {
  strokes_.clear();
  pointerShown_ = false;
}

bool OverlayModel::Expire(uint64_t now) {
  std::erase_if(strokes_, [&](const OverlayStroke& s) { return now - s.time > kOverlayStrokeMs; });
  if (pointerShown_ && now - pointerTime_ >= kOverlayPointerMs) pointerShown_ = false;
  return !strokes_.empty() || pointerShown_;
}

}  // namespace orvanta::winplat
