#include "rtc/layers/callback_queue.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace orvanta::rtc {
namespace {

// A queue's final callback usually drops the last reference to the queue's owner, which
// is then destroyed on the queue's own thread; so may a callback posted for an owner that
// its user let go of while the callback ran. Such threads are not detached but joined
// here: by the next queue that ends this way once they have finished, and at the latest
// when the process exits. Exit also waits for such callbacks still running, so that an
// owner's destruction always completes before the libraries it uses are cleaned up; one
// that would start later does not run, and what it holds is kept until the process ends.
class Finishing {
 public:
  static Finishing& Get() {
    // Made by the first queue, after the libraries its owners use, so that the exit waits
    // here before they clean up. The object itself stays: a queue's thread may still come
    // by after the exit's wait.
    static Finishing* const finishing = [] {
      auto* f = new Finishing;
      std::atexit([] { Get().AtExit(); });
      return f;
    }();
    return *finishing;
  }

  // False once the process is exiting: the caller runs nothing more.
  bool Begin() {
    std::lock_guard lock(mu_);
    if (exiting_) return false;
    ++running_;
    return true;
  }
  void End() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }
  void Keep(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    kept_.push_back(std::move(fn));
  }

  void Adopt(std::thread thread, std::function<bool()> finished) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = orphans_.begin(); it != orphans_.end();) {
        if (it->finished()) {
          done.push_back(std::move(it->thread));
          it = orphans_.erase(it);
        } else {
          ++it;
        }
      }
      orphans_.push_back({std::move(thread), std::move(finished)});
    }
    for (auto& t : done) t.join();
  }

 private:
  Finishing() = default;

  void AtExit() {
    std::vector<Orphan> orphans;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return running_ == 0; });
      exiting_ = true;
      orphans.swap(orphans_);
    }
    for (auto& o : orphans) o.thread.join();
  }

  struct Orphan {
    std::thread thread;
    std::function<bool()> finished;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool exiting_ = false;
  std::vector<Orphan> orphans_;
  std::vector<std::function<void()>> kept_;
};

}  // namespace

ExitHold::ExitHold() : held_(Finishing::Get().Begin()) {}

ExitHold::~ExitHold() {
  if (held_) Finishing::Get().End();
}

CallbackQueue::CallbackQueue(bool held) : state_(std::make_shared<State>()) {
  Finishing::Get();
  state_->held = held;
  thread_ = std::thread(Run, state_);
}

CallbackQueue::~CallbackQueue() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (OnThread()) {
    Finishing::Get().Adopt(std::move(thread_), [state = state_] {
      std::lock_guard lock(state->mu);
      return state->finished;
    });
  } else {
    thread_.join();
  }
}

void CallbackQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->final_queued || state_->stop) return;
    state_->items.push_back({std::move(fn), false, std::nullopt});
  }
  state_->cv.notify_all();
}

void CallbackQueue::PostFor(std::weak_ptr<void> owner, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->final_queued || state_->stop) return;
    state_->items.push_back({std::move(fn), false, std::move(owner)});
  }
  state_->cv.notify_all();
}

void CallbackQueue::PostFinal(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->final_queued || state_->stop) return;
    state_->final_queued = true;
    state_->items.push_back({std::move(fn), true, std::nullopt});
  }
  state_->cv.notify_all();
}

void CallbackQueue::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->held = false;
  }
  state_->cv.notify_all();
}

void CallbackQueue::WaitFinalRun() {
  if (OnThread()) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->final_run || state_->finished; });
}

void CallbackQueue::Run(std::shared_ptr<State> state) {
  for (;;) {
    State::Item item;
    std::deque<State::Item> dropped;  // let go of after the lock: may end an owner
    {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->stop || (!state->held && !state->items.empty()); });
      if (state->held) dropped.swap(state->items);  // stopped before it was released: nothing runs
      if (state->items.empty()) {  // stopped and drained
        state->finished = true;
        state->cv.notify_all();
        return;
      }
      item = std::move(state->items.front());
      state->items.pop_front();
    }
    if (item.final || item.owner) {
      // May end the queue's owner: runs, and lets go of what it holds, before the process
      // exits, or not at all.
      if (!Finishing::Get().Begin()) {
        Finishing::Get().Keep(std::move(item.fn));
        if (!item.final) continue;
        {
          std::lock_guard lock(state->mu);
          state->finished = true;
        }
        state->cv.notify_all();
        return;
      }
    }
    if (item.owner) {
      {
        std::shared_ptr<void> owner = item.owner->lock();
        if (owner) item.fn();
        item.fn = nullptr;
      }  // may have ended the owner, and with it this queue
      Finishing::Get().End();
    } else if (item.final) {
      item.fn();
      {
        std::lock_guard lock(state->mu);
        state->final_run = true;
      }
      state->cv.notify_all();
      item.fn = nullptr;
      {
        // Nothing runs after the final callback: the thread is done.
        std::lock_guard lock(state->mu);
        state->finished = true;
      }
      state->cv.notify_all();
      Finishing::Get().End();
      return;
    } else {
      item.fn();
    }
  }
}

}  // namespace orvanta::rtc
