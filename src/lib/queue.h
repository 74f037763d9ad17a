// A bounded first-in-first-out queue between tasks, and the error of work that ended
// because its stop token fired. Cancellation is a std::stop_token; every wait here ends
// when its token is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/error.h"

namespace lib {

// The error of work that ended because its stop token fired ("context canceled").
// Compare with `err.Matches(Cancelled())`.
const Error& Cancelled();

// A bounded queue. Push waits for room, TryPush never waits, Pop waits for an item;
// waits end early when the queue is closed or the given stop token fires.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room. False (the item is not queued) when the queue is or becomes
  // closed, or `stop` fires first.
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    bool room = changed_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    if (!room || closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // Waits for an item. Empty when `stop` fires first, or when the queue is closed and
  // holds nothing more (items queued before Close are still handed out).
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    bool ready = changed_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    if (!ready || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

  // Refuses further items and wakes every waiter. Calling it again does nothing.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Waits for d or until stop fires; false when it fired.
bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace lib
