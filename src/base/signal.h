#pragma once
// A one-slot signal and a bounded queue between threads. Both drop the new item when
// they are full, so a producer never blocks.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace orvanta {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds item unless the queue is full; returns whether it was added.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for an item until stop fires.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !items_.empty(); });
    return PopLocked();
  }

  // Waits for an item for at most `limit` of real time, or until stop fires.
  std::optional<T> PopFor(std::stop_token stop, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, limit, [&] { return !items_.empty(); });
    return PopLocked();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
};

// A signal that holds at most one pending item.
template <typename T>
class OneSlot : public BoundedQueue<T> {
 public:
  OneSlot() : BoundedQueue<T>(1) {}
};

// A gate that opens once and stays open; every waiter passes once it is open. Built on a
// mutex and a condition variable, never on atomic waits (std::latch), whose wake-ups the
// Windows build's libstdc++ can lose.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace orvanta
