#pragma once
// What the drawing overlay shows: the technician's strokes (gone after 8 s, at most 2000
// of them, the oldest pushed out) and the pointer mark (gone after 1.5 s), in window
// coordinates of the monitor that input is mapped to. Times are tick counts in
// milliseconds, handed in by the caller. Not locked: the overlay's lock guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "winplat/monitors.h"

namespace orvanta::winplat {

inline constexpr size_t kOverlayMaxStrokes = 2000;
inline constexpr size_t kOverlayMaxPoints = 32;
inline constexpr uint64_t kOverlayStrokeMs = 7999;  // still shown this long after
inline constexpr uint64_t kOverlayPointerMs = 1500;  // hidden from this long after

// The pen colour (0x00BBGGRR) of a colour index; only its two low bits count.
uint32_t OverlayColour(int index);

// The overlay's rectangle: the input mapping, or monitor 0 when the mapping is under 2
// pixels either way, or the primary screen when there is no monitor 0 either.
Rect OverlayBounds(const Rect& mapping, const std::optional<MonitorEntry>& monitor0, int screenW, int screenH);

struct OverlayStroke {
  int colour = 0;
  uint64_t time = 0;
  std::vector<std::pair<int, int>> points;
};

class OverlayModel {
 public:
  // Moves the overlay; later drawing is scaled to it.
  void SetBounds(const Rect& r) { bounds_ = r; }
  const Rect& Bounds() const { return bounds_; }

  // A console coordinate (0..65535) as a window pixel: 0 the first, 65535 the last.
  int ScaleX(int v) const;
  int ScaleY(int v) const;

  void Point(int x, int y, int colour, uint64_t now);
  // xy: x, y console coordinates of 1..32 points; false (nothing stored) otherwise.
  bool Line(std::span<const int> xy, int colour, uint64_t now);
  void Clear();
  // Drops what has expired; whether anything is left to show.
  bool Expire(uint64_t now);

  const std::deque<OverlayStroke>& Strokes() const { return strokes_; }
  bool PointerShown() const { return pointerShown_; }
  std::pair<int, int> Pointer() const { return pointer_; }
  int PointerColour() const { return pointerColour_; }

 private:
  Rect bounds_{0, 0, 1, 1};
  std::deque<OverlayStroke> strokes_;
  bool pointerShown_ = false;
  std::pair<int, int> pointer_{0, 0};
  int pointerColour_ = 0;
  uint64_t pointerTime_ = 0;
};

}  // namespace orvanta::winplat
