#pragma once
// The worker thread of a channel session. It stops when the session's done fires or when
// its owner goes, whichever comes first; the owner's destructor waits for it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orvanta::agent {

// Blocks until stop fires.
inline void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

class ChannelWorker {
 public:
  explicit ChannelWorker(std::stop_token done) : link_(std::move(done), Stopper{&stop_}) {}
  ~ChannelWorker() { Stop(); }
  ChannelWorker(const ChannelWorker&) = delete;
  ChannelWorker& operator=(const ChannelWorker&) = delete;

  // Runs fn on the worker thread, on the first call only; later calls do nothing.
  // Returns whether this call started it. Start may be called from several threads at
  // once, but not during or after the destructor.
  bool Start(std::function<void(std::stop_token)> fn) {
    bool started = false;
    std::call_once(once_, [&] {
      thread_ = std::jthread([fn = std::move(fn), token = stop_.get_token()] { fn(token); });
      started = true;
    });
    return started;
  }

  // Asks the worker to stop and waits for it. Never call it from the worker itself.
  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Fires with the session's done or with Stop.
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  struct Stopper {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  std::stop_source stop_;
  std::stop_callback<Stopper> link_;
  std::once_flag once_;
  std::jthread thread_;
};

}  // namespace orvanta::agent
