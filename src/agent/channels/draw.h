#pragma once
// The "draw" channel: the technician points at and draws on the local screen. Each valid
// message becomes one call of the platform's drawer, at most 120 per one-second window;
// when the session's done fires, a worker clears everything drawn.
//
// Lifetimes: the drawer and the clock outlive the session. Destroying the session stops
// its worker (which then clears the drawing) and waits for it; the channel's messages
// must not reach it during or after that.

#include <mutex>
#include <stop_token>
#include <string_view>

#include "agent/capabilities.h"
#include "agent/channel.h"
#include "agent/channels/worker.h"
#include "base/clock.h"

namespace orvanta::agent {

// Drawing messages per one-second window.
inline constexpr int64_t kDrawRate = 120;

class DrawSession {
 public:
  // Starts the clearing worker at once.
  DrawSession(Drawer& d, std::stop_token done, Clock& clock);
  DrawSession(const DrawSession&) = delete;
  DrawSession& operator=(const DrawSession&) = delete;

  // One text message from the console, on the channel's delivery thread.
  void HandleText(std::string_view text);

 private:
  Drawer& d_;
  Clock& clock_;
  std::mutex mu_;  // held for the rate check and the drawer call of one message
  BucketLimiter rate_;
  ChannelWorker worker_;  // last: stopped and joined before the rest goes
};

}  // namespace orvanta::agent
