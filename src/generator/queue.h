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
#include "lib/queue.h"

namespace generator {

// The shared queue and cancellation error.
using lib::Cancelled;
using lib::Queue;



// A tick carries the monotonic reading at which it fell due.
using TickTime = std::chrono::steady_clock::time_point;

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
