#include "agent/workers.h"

#include <system_error>
#include <vector>

namespace orvanta::agent {

bool WorkerGroup::Start(std::function<void(std::stop_token)> fn, Kind* kind) {
  std::lock_guard lock(mu_);
  reapLocked();
  if (stop_.stop_requested()) return false;
  if (kind != nullptr) {
    if (kind->bound_ > 0 && kind->running_.load() >= kind->bound_) return false;
    ++kind->running_;
  }
  auto state = std::make_shared<State>();
  try {
    workers_.push_back(Worker{std::jthread([fn = std::move(fn), stop = stop_, kind, state]() mutable {
                                fn(stop);
                                fn = nullptr;  // what the work held goes before it counts as finished
                                // A worker detached by its group's end (on this thread) no
                                // longer touches the kind, which may have gone with the owner.
                                if (kind != nullptr && !state->detached) --kind->running_;
                                state->finished.store(true);
                              }),
                              state});
  } catch (const std::system_error&) {
    // No thread to be had (the system's limit): a refusal like any other.
    if (kind != nullptr) --kind->running_;
    return false;
  }
  return true;
}

void WorkerGroup::reapLocked() {
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->state->finished.load() && it->thread.get_id() != self) {
      it->thread.join();  // it has only its return left
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerGroup::JoinAll() {
  while (true) {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    if (workers.empty()) return;
    // A worker that runs this (it dropped the owner's last reference) ends by itself.
    for (Worker& w : workers) {
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.state->detached = true;  // read later by this same thread
        w.thread.detach();
      }
    }
    workers.clear();  // joins
  }
}

size_t WorkerGroup::Size() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace orvanta::agent
