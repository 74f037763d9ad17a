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

// A periodic timer. Either it runs on a task of its own and puts its ticks on a queue
// (C()), or it has no task and the reader waits for each tick on its own thread
// (Wait()), which spares a thread wake-up per tick. Either way at most one tick is
// pending: ticks that fall due while one is still waiting are dropped, not queued.
class Ticker {
 public:
  enum class Mode { kOwnTask, kOnCaller };

  explicit Ticker(std::chrono::nanoseconds period, Mode mode = Mode::kOwnTask);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The ticks of a ticker on its own task; never filled on the caller's.
  Queue<TickTime>& C() { return ticks_; }
  // On the caller's mode: waits for the next tick and gives the reading at which it
  // was taken; a tick that fell due while the caller was busy is given at once. Empty
  // once the ticker is stopped or when `stop` fires.
  std::optional<TickTime> Wait(std::stop_token stop);
  // A new period; the next tick comes one new period from now.
  void Reset(std::chrono::nanoseconds period);
  // Ends the ticks and closes the queue. Calling it again does nothing.
  void Stop();

 private:
  void Run(std::stop_token stop);
  // Moves the schedule past `due` (a tick just taken at `now`), keeping its phase.
  void AdvanceLocked(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now);

  Queue<TickTime> ticks_{1};
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
  std::jthread thread_;
};

// Waits for d or until `stop` fires; false when it fired.
using lib::SleepFor;

}  // namespace generator
