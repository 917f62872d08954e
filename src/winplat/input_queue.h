#pragma once
// The queue between the input channel and an injection thread that must not block its
// callers: 512 operations wait at the most. A full queue drops new presses and moves, but
// never a release or a monitor switch: such an operation takes the place of the newest
// waiting operation that is neither, so that no key or button stays held for the local
// user and moves are never mapped to a monitor the console has left.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "agent/capabilities.h"

namespace orvanta::winplat {

struct InputOp {
  enum Kind { SetMonitor, Move, Button, Wheel, Key, Unicode } kind = Move;
  int64_t a = 0;  // monitor, x, button ('l', 'r', 'm'), dx or scan code
  int b = 0;      // y, dy or extended
  bool down = false;
  std::vector<uint16_t> units;  // Unicode only: a copy

  bool IsRelease() const { return (kind == Button || kind == Key) && !down; }
  // Never dropped for room: a release, or a monitor switch (the moves after it are meant
  // for the new monitor).
  bool Kept() const { return IsRelease() || kind == SetMonitor; }
  void Apply(agent::Injector& inj) const;
};

class InputQueue {
 public:
  static constexpr size_t kCapacity = 512;
  // Kept operations may exceed the capacity by this much when nothing else can make room.
  static constexpr size_t kReleaseSpare = 512;

  // False when the operation was dropped.
  bool Push(InputOp op);
  // The next operation; nullopt when stop fired.
  std::optional<InputOp> Pop(std::stop_token stop);
  size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<InputOp> q_;
};

// An Injector that queues every call for another thread.
class QueuedInjector final : public agent::Injector {
 public:
  explicit QueuedInjector(InputQueue& q) : q_(q) {}
  void SetMonitor(int64_t i) override { q_.Push({InputOp::SetMonitor, i, 0, false, {}}); }
  void MouseMove(int x, int y) override { q_.Push({InputOp::Move, x, y, false, {}}); }
  void MouseButton(char b, bool down) override { q_.Push({InputOp::Button, b, 0, down, {}}); }
  void Wheel(int dx, int dy) override { q_.Push({InputOp::Wheel, dx, dy, false, {}}); }
  void Key(uint16_t code, bool extended, bool down) override { q_.Push({InputOp::Key, code, extended, down, {}}); }
  void Unicode(std::span<const uint16_t> units) override {
    q_.Push({InputOp::Unicode, 0, 0, false, std::vector<uint16_t>(units.begin(), units.end())});
  }

 private:
  InputQueue& q_;
};

}  // namespace orvanta::winplat
