// Stopping long-running commands on SIGINT and SIGTERM: one stop source per command,
// requested by a watcher thread when either signal arrives.
#pragma once

#include <csignal>
#include <stop_token>
#include <thread>

namespace lib {

// Blocks SIGINT and SIGTERM in the calling thread. The program's main calls it before
// anything else: a signal that arrives before a command's watcher exists then waits for
// the watcher instead of killing the process before it has said or written anything.
void HoldStopSignals();

// Unblocks SIGINT and SIGTERM in the calling thread, for commands that do not watch for
// them: they end the process as usual again, and one that arrived meanwhile does so now.
void ReleaseStopSignals();

// Blocks SIGINT and SIGTERM in the calling thread (call it on the main thread before
// starting any other thread, so every thread inherits the mask) and starts a thread that
// waits for them. The first signal requests a stop on `Stop()`; the signal that arrived
// is kept in `Signal()`. A second one while the watcher lives ends the process at once
// with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM), whatever the main
// thread is doing. Destroying the watcher stops its thread and restores the mask.
class InterruptWatcher {
 public:
  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  std::stop_source& Stop() { return stop_; }
  std::stop_token Token() const { return stop_.get_token(); }
  // SIGINT or SIGTERM once one arrived, else 0.
  int Signal() const { return signal_.load(); }

 private:
  std::stop_source stop_;
  std::atomic<int> signal_{0};
  sigset_t old_mask_{};
  std::jthread thread_;
};

}  // namespace lib
