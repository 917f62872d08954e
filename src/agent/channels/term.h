#pragma once
// The "term" data channel: one remote shell at a time in a terminal of the console's
// size. Control messages are JSON text; keystrokes and output are binary messages.
//
// Lifetimes: the session keeps the TermSession for as long as the channel may deliver
// messages or call BufferedLow. The starter and the sender are shared with the session;
// the clock must outlive the TermSession. When the done token fires, the running shell
// is closed and every later "open" is refused; the destructor does the same and waits
// for the session's workers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/capabilities.h"
#include "agent/channel.h"
#include "agent/channels/worker.h"
#include "base/clock.h"
#include "protocol/files.h"

namespace orvanta::agent {

inline constexpr size_t kMaxTermControl = 1024;
inline constexpr size_t kMaxTermInput = 16384;
inline constexpr int64_t kTermInputRate = 65536;  // bytes per one-second window
inline constexpr size_t kTermPiece = 16384;
inline constexpr uint64_t kTermPauseMark = 1 << 20;
// The channel's buffered-amount-low threshold that the admission sets.
inline constexpr uint64_t kTermLowMark = 512 * 1024;
inline constexpr Duration kTermLowWait = std::chrono::seconds(1);

class TermSession {
 public:
  using Note = std::function<void(std::string_view)>;

  // note may be empty (the window offers no notices).
  TermSession(std::shared_ptr<TermStarter> st, std::shared_ptr<ChannelSender> tx, Note note, std::stop_token done,
              Clock& clock = SystemClock());
  ~TermSession();
  TermSession(const TermSession&) = delete;
  TermSession& operator=(const TermSession&) = delete;

  // The channel's buffered-amount-low handler: wakes a paused output pump.
  void BufferedLow();
  // One message of the channel, on the channel's message thread, one at a time.
  void HandleText(std::string_view data);
  void HandleBinary(std::span<const uint8_t> data);

 private:
  void open(int64_t cols, int64_t rows);
  void pump(std::shared_ptr<Term> t, std::stop_token stop);
  // Waits for a wake-up from BufferedLow, at most kTermLowWait; false when stopping.
  bool waitLow(std::stop_token stop);
  void stop();
  void send(const protocol::TermMsg& m);
  void note(std::string_view text);

  const std::shared_ptr<TermStarter> st_;
  const std::shared_ptr<ChannelSender> tx_;
  const Note note_;
  Clock& clock_;

  std::mutex mu_;  // guards term_, closed_, inRate_ and pumps_
  std::shared_ptr<Term> term_;
  bool closed_ = false;
  BucketLimiter inRate_;
  struct Pump {
    const Term* term;        // the shell it reads, to find it by
    std::stop_source stop;   // fired by the stop that takes its shell away
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::vector<Pump> pumps_;

  std::mutex lowMu_;  // guards the wake-up below
  bool lowPending_ = false;
  std::stop_source* lowWaiter_ = nullptr;

  // Closes the shell when the done token fires; its token also stops every pump.
  ChannelWorker watcher_;
};

}  // namespace orvanta::agent
