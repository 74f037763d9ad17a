// Small concurrency pieces of the mock stream: a bounded first-in-first-out queue
// between tasks, the cancellation error, and a periodic ticker. Cancellation is a
// std::stop_token; every wait here ends when its token is stopped.
//
// Kept small on purpose, so that they can move into one shared package later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "lib/error.h"

namespace generator {

// The error of work that ended because its stop token fired ("context canceled").
// Compare with `err.Matches(Cancelled())`.
const lib::Error& Cancelled();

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

using TickTime = std::chrono::system_clock::time_point;

// A periodic timer on a task of its own. Its queue holds at most one pending tick:
// ticks that fall due while one is still waiting are dropped, not queued.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Queue<TickTime>& C() { return ticks_; }
  // A new period; the next tick comes one new period from now.
  void Reset(std::chrono::nanoseconds period);
  // Ends the ticks and closes the queue. Calling it again does nothing.
  void Stop();

 private:
  void Run(std::stop_token stop);

  Queue<TickTime> ticks_{1};
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::jthread thread_;
};

// Waits for d or until `stop` fires; false when it fired.
bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace generator
