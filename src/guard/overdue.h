// The hook's own deadline. A host waits a fixed time for a hook (Claude Code ten
// seconds) and then runs the call as if no hook had answered; a check that runs past
// its budget answers "ask" instead, so that slowness never lets a call through.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "guard/event.h"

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

// What an overdue hook writes, made ready before its work starts: the timer's signal
// handler may allocate nothing.
struct OverdueReply {
  std::string answer;  // written to fd, "" for nothing
  int fd = 1;          // standard output
  std::optional<PreparedLine> log;  // appended after the answer
};

// Races a hook's work against its budget with a timer signal, so that no thread is
// started. The work ends with Claim(): true means the work answers; false means the
// deadline came first. When the deadline comes first, the signal's handler writes the
// reply once and ends the process with status 0, wherever the work was; the work never
// gets to write. One watchdog at a time in a process: another made while one is armed
// does nothing and lets its work answer.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds budget, OverdueReply reply);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Stops the timer when the work won; when the deadline won on another thread, waits
  // there for the process to end.
  ~Watchdog();
  bool Claim();

 private:
  OverdueReply reply_;
  bool armed_ = false;
};

}  // namespace guard
