#pragma once
// The run's worker threads: each stops with the run's stop signal and is joined as soon
// as it has finished (on the next start), so a long run does not keep a thread for every
// offer or wake-up request it ever handled. Workers of a bounded kind are refused
// beyond their bound; the caller decides what a refusal means. Internal to the agent.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orvanta::agent {

class WorkerGroup {
 public:
  // A kind of worker with at most `bound` running at once (0: no bound).
  class Kind {
   public:
    explicit Kind(int bound) : bound_(bound) {}
    int running() const { return running_.load(); }

   private:
    friend class WorkerGroup;
    const int bound_;
    std::atomic<int> running_{0};
  };

  explicit WorkerGroup(std::stop_token stop) : stop_(std::move(stop)) {}
  // Joins every worker.
  ~WorkerGroup() { JoinAll(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts fn on a worker of kind (none: unbounded) unless the stop signal has fired or
  // the kind is at its bound or no thread can be made; false when it was not started.
  // Joins the workers that have finished first. Never joins the calling thread.
  bool Start(std::function<void(std::stop_token)> fn, Kind* kind = nullptr);

  // Joins every worker; workers started meanwhile are joined too. Called on a worker of
  // the group, that one is detached instead.
  void JoinAll();

  // Threads not yet joined (finished or not).
  size_t Size();

 private:
  struct State {
    std::atomic<bool> finished{false};
    bool detached = false;  // written and read by the worker's own thread only
  };
  struct Worker {
    std::jthread thread;
    std::shared_ptr<State> state;
  };
  void reapLocked();

  const std::stop_token stop_;
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace orvanta::agent
