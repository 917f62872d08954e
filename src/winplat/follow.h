#pragma once
// Capture and injection on threads that follow the input desktop, for the LocalSystem
// agent: Windows switches the input desktop (the secure desktop of an elevation prompt,
// the logon screen) and a thread can capture and inject only on the desktop it is
// attached to, so these threads attach themselves again before every operation.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/capabilities.h"
#include "winplat/input_queue.h"

namespace orvanta::winplat {

// Attaches the calling thread to the current input desktop. One per thread.
class DeskFollower {
 public:
  virtual ~DeskFollower() = default;
  // True when the thread changed desktops (the first attachment included).
  virtual Result<bool> Follow() = 0;
};
using NewFollower = std::function<std::unique_ptr<DeskFollower>()>;

// A capturer whose capture lives on a thread of its own. A change of desktop closes the
// capture and opens it again on the new desktop; that first picture reports changed.
class FollowCapturer final : public agent::Capturer {
 public:
  using Open = std::function<Result<std::unique_ptr<agent::Capturer>>()>;
  // Starts the thread and waits until it has attached and opened its capture; its
  // failure is returned.
  static Result<std::unique_ptr<FollowCapturer>> Start(NewFollower follower, Open open);
  ~FollowCapturer() override;

  // Waits for the thread's answer without a limit of its own; "opname gesloten" once
  // closed.
  Result<agent::CaptureResult> Next(Duration timeout) override;
  void Close() override;

 private:
  FollowCapturer() = default;
  void loop(NewFollower follower, Open open);

  std::mutex callMu_;  // one Next at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  Error readyErr_;
  bool quit_ = false;
  bool ended_ = false;
  std::optional<Duration> request_;
  std::optional<Result<agent::CaptureResult>> reply_;
  std::thread thread_;
};

// An injector that queues every operation (512 at the most, releases and monitor switches
// kept) for a thread that attaches to the input desktop before each one and then runs it
// on the inner injector. An operation whose desktop cannot be attached is dropped, except
// releases and monitor switches: they are held and run, in order, after the next
// attachment that succeeds, before the operation that brought it (at most kHeld of them,
// each release and the last switch once).
class FollowInjector final : public agent::Injector {
 public:
  static constexpr size_t kHeld = 1024;
  FollowInjector(NewFollower follower, agent::Injector& inner);
  void SetMonitor(int64_t i) override { q_inj_.SetMonitor(i); }
  void MouseMove(int x, int y) override { q_inj_.MouseMove(x, y); }
  void MouseButton(char b, bool down) override { q_inj_.MouseButton(b, down); }
  void Wheel(int dx, int dy) override { q_inj_.Wheel(dx, dy); }
  void Key(uint16_t code, bool extended, bool down) override { q_inj_.Key(code, extended, down); }
  void Unicode(std::span<const uint16_t> units) override { q_inj_.Unicode(units); }
  InputQueue& Queue() { return q_; }

 private:
  InputQueue q_;
  QueuedInjector q_inj_{q_};
  std::jthread thread_;  // last, so it stops before the queue goes
};

}  // namespace orvanta::winplat
