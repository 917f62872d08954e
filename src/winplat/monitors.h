#pragma once
// The process-wide monitor table (at most 16 monitors, in enumeration order) and the
// rectangle that input coordinates are mapped to. Both live under one lock, so a reader
// never sees a half-refreshed table or a mapping whose four values do not belong together.
// The enumeration itself is a function given at construction: EnumDisplayMonitors on
// Windows, a fixed list in tests.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orvanta::winplat {

inline constexpr int kMaxMonitors = 16;
inline constexpr int kAllMonitorsIndex = 16;

struct MonitorEntry {
  intptr_t handle = 0;  // the system's monitor handle
  int left = 0, top = 0, right = 0, bottom = 0;  // in virtual-desktop pixels
  bool primary = false;
  int W() const { return right - left; }
  int H() const { return bottom - top; }
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// Clears the lowest bit: rounds down to an even number (towards minus infinity).
inline int Even(int v) { return v & ~1; }

class MonitorTable {
 public:
  using Enumerate = std::function<std::vector<MonitorEntry>()>;
  explicit MonitorTable(Enumerate enumerate) : enumerate_(std::move(enumerate)) {}

  // Replaces the table by a fresh enumeration (the first 16 monitors); returns the count.
  int Refresh();
  int Count();
  std::vector<MonitorEntry> Entries();
  // Entry i of the table; nullopt outside 0..count-1.
  std::optional<MonitorEntry> Entry(int i);
  // The union of all entries with left and top rounded down to even; all zero when the
  // table is empty.
  Box VirtualRect();
  // The union as x, y, w, h; enumerates once when the table is empty, and is all zero
  // when it stays empty.
  Rect VirtualBounds();

  // Maps input to monitor i (after a refresh), or to all monitors for 16. An index
  // outside the table or an empty rectangle keeps the old mapping.
  void SetInputMonitor(int64_t i);
  // The mapped rectangle; 0, 0, 1, 1 until a monitor is mapped.
  Rect InputMapping();
  // An absolute move (0..65535 per axis over the mapped rectangle) as the virtual-desktop
  // coordinates 0..65535 that the system expects, given the virtual screen; nullopt when
  // the virtual screen is smaller than 2 pixels. Maps monitor 0 first when nothing is
  // mapped yet, and the virtual screen itself when that does not help.
  struct Absolute {
    int64_t dx, dy;
  };
  std::optional<Absolute> MapMove(int x, int y, Rect virtualScreen);

 private:
  void refreshLocked();
  Box unionLocked() const;

  Enumerate enumerate_;
  std::mutex mu_;
  std::vector<MonitorEntry> entries_;
  Rect mapped_{0, 0, 1, 1};
};

// The picture of all monitors at once: its place on the virtual desktop, its size and
// where each monitor's picture goes inside it. Fails with -110 (fewer than 2 monitors)
// or -111 (a side outside 2..16000, or more than 7680 x 2160 pixels).
struct CompositeLayout {
  int x = 0, y = 0, w = 0, h = 0;
  struct Part {
    int x = 0, y = 0;  // even offsets inside the composite
  };
  std::vector<Part> parts;  // one per table entry, in order
};
std::optional<CompositeLayout> LayOutComposite(const std::vector<MonitorEntry>& entries, Box virtualRect, int* code);

}  // namespace orvanta::winplat
