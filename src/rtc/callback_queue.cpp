/*
 * Runs posted callbacks one at a time, in posting order, on a worker thread that shares a State
 * with the queue. PostFinal accepts one last callback and refuses every later post, as stop does.
 * After stop is set the worker still runs whatever is queued and exits once the queue is empty.
 * Run holds its own shared_ptr, so when the queue is destroyed on the worker itself it detaches
 * rather than joining itself.
 */
#include "rtc/callback_queue.h"

namespace orvanta::rtc {

CallbackQueue::CallbackQueue() : state_(std::make_shared<State>()), thread_(Run, state_) {}

CallbackQueue::~CallbackQueue() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (OnThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CallbackQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->final_queued || state_->stop) return;
    state_->items.push_back(std::move(fn));
  }
  state_->cv.notify_all();
}

void CallbackQueue::PostFinal(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->final_queued || state_->stop) return;
    state_->final_queued = true;
    state_->items.push_back(std::move(fn));
  }
  state_->cv.notify_all();
}

void CallbackQueue::Run(std::shared_ptr<State> state) {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->stop || !state->items.empty(); });
      if (state->items.empty()) return;  // stopped and drained
      fn = std::move(state->items.front());
      state->items.pop_front();
    }
    fn();
  }
}

}  // namespace orvanta::rtc
