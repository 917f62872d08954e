#pragma once
// A thread that runs user callbacks, one at a time and in the order they were queued, so
// callbacks never run on the I/O thread or with a stack lock held. A peer connection has
// one for its own callbacks and one per data channel, so a slow channel holds up only
// itself. The thread ends once the final callback has run: a closed channel keeps none,
// however long its owner keeps the channel.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvanta::rtc {

class CallbackQueue {
 public:
  // A held queue takes callbacks but runs none until Release().
  explicit CallbackQueue(bool held = false);
  // Waits for the thread unless called from it (a callback that drops the last
  // reference), in which case the thread finishes by itself and is joined later.
  ~CallbackQueue();
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;

  // Queues fn; ignored once the final callback has been queued.
  void Post(std::function<void()> fn);
  // Queues fn to run only while owner lives; owner is held during the call, so it may end
  // there, on this queue's thread (its owner let go meanwhile): the process's exit waits
  // for such a call, as for the final one.
  void PostFor(std::weak_ptr<void> owner, std::function<void()> fn);
  // Queues the last callback: nothing queued afterwards runs.
  void PostFinal(std::function<void()> fn);
  void Release();
  // Waits until the final callback has run (returns at once on the queue's own thread).
  void WaitFinalRun();
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    struct Item {
      std::function<void()> fn;
      bool final = false;
      std::optional<std::weak_ptr<void>> owner;
    };
    std::deque<Item> items;
    bool held = false, final_queued = false, final_run = false, stop = false, finished = false;
  };
  static void Run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Held by a call, outside the callback threads, that may end an owner on its caller's
// thread: a channel's send lets go of its connection last when the connection's owner let
// go during the call. The process's exit waits for it as for a callback that ends its
// owner. Once the exit has begun it holds nothing, and the caller leaves the owner alone.
class ExitHold {
 public:
  ExitHold();
  ~ExitHold();
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

}  // namespace orvanta::rtc
