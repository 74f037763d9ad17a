// The hook's own deadline. A host waits a fixed time for a hook (Claude Code ten
// seconds) and then runs the call as if no hook had answered; a check that runs past
// its budget answers "ask" instead, so that slowness never lets a call through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace guard {

// How long after its input a hook may take before it answers without a decision; it
// leaves a busy machine room to start the process and write the answer well within
// the host's wait.
inline constexpr std::chrono::milliseconds kHookBudget{2500};

// The reason an overdue check gives.
inline constexpr const char* kTooSlow =
    "Tessarin guard could not finish checking this call in time, so it asks you instead.";
// Cursor's wording where it cannot ask.
inline constexpr const char* kCursorTooSlow =
    "Tessarin guard could not finish checking this call in time, so it stopped it.";

// The answer of a Claude Code or Factory Droid hook that ran out of time: an ask for a
// tool check or a payload that names no event, "" for the other events (their answer
// decides nothing, or is a prompt's, which is the person's own text).
std::string OverdueAnswer(std::string_view input);
// Cursor's: an ask before shell and MCP calls, a deny before reads and writes, "" for
// the other events.
std::string CursorOverdueAnswer(std::string_view input);

// Races a hook's work against its budget. The work ends with Claim(): true means the
// work answers; false means the deadline came first and late ran (it is meant to write
// the overdue answer and end the process), so the work must write nothing. late runs
// on the watchdog's own thread, at most once.
class Watchdog {
 public:
  using Late = std::function<void()>;
  Watchdog(std::chrono::milliseconds budget, Late late);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Stops the timer when the work won; waits for late to return when it did not.
  ~Watchdog();
  bool Claim();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  enum class State { kRunning, kWorkAnswers, kLate } state_ = State::kRunning;
  Late late_;
  std::thread timer_;
};

}  // namespace guard
