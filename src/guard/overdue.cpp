#include "guard/overdue.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "guard/check_hook.h"
#include "guard/cursor_hook.h"
#include "guard/hook_payload.h"

namespace guard {

std::string OverdueAnswer(std::string_view input) {
  std::string name = EventNameOfPrefix(input.substr(0, std::min(input.size(), kHookInputLimit)));
  std::string out;
  if (name.empty() || name == "PreToolUse") WriteDecision(out, "ask", kTooSlow, "");
  return out;
}

std::string CursorOverdueAnswer(std::string_view input) {
  std::string name = EventNameOfPrefix(input.substr(0, std::min(input.size(), kHookInputLimit)));
  std::string out;
  if (name == "beforeShellExecution" || name == "beforeMCPExecution") {
    WriteCursorReply(out, "ask", kTooSlow, kTooSlow);
  } else if (name == "beforeReadFile" || name == "preToolUse") {
    WriteCursorReply(out, "deny", kCursorTooSlow, kCursorTooSlow);
  }
  return out;
}

namespace {

// What the handler reads: the armed reply and who answers. A lock-free atomic is what a
// signal handler may touch.
enum State : int { kIdle, kRunning, kWorkAnswers, kLate };
std::atomic<int> g_state{kIdle};
const OverdueReply* g_reply = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

// Only system calls and reads of the reply made ready beforehand.
void OnDeadline(int) {
  int running = kRunning;
  // The work claimed first, or this fired after the watchdog was gone.
  if (!g_state.compare_exchange_strong(running, kLate)) return;
  WriteFully(g_reply->fd, g_reply->answer);
  if (g_reply->log) AppendPrepared(*g_reply->log);
  ::_exit(0);
}

void StopTimer() {
  itimerval t{};
  (void)::setitimer(ITIMER_REAL, &t, nullptr);
}

void SetTimer(std::chrono::milliseconds budget) {
  // Zero disarms the timer; a budget of zero or less is spent at once.
  auto us = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(budget).count());
  itimerval t{};
  t.it_value.tv_sec = static_cast<time_t>(us / 1'000'000);
  t.it_value.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  (void)::setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds budget, OverdueReply reply) : reply_(std::move(reply)) {
  int idle = kIdle;
  if (!g_state.compare_exchange_strong(idle, kWorkAnswers)) return;  // another one is armed
  armed_ = true;
  g_reply = &reply_;
  // The handler stays installed once set: after the watchdog it finds no running work
  // and returns, so a signal already on its way cannot end the process. A program it
  // starts gets the default again, as exec gives every caught signal.
  struct sigaction sa{};
  sa.sa_handler = OnDeadline;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the work's own reads and writes go on undisturbed
  if (::sigaction(SIGALRM, &sa, nullptr) != 0) return;  // no timer: the work answers, however late
  g_state.store(kRunning);
  SetTimer(budget);
}

Watchdog::~Watchdog() {
  if (!armed_) return;
  int running = kRunning;
  (void)g_state.compare_exchange_strong(running, kWorkAnswers);
  if (g_state.load() == kLate) {
    // The handler runs on another thread and ends the process once it has written.
    for (;;) ::pause();
  }
  StopTimer();
  g_reply = nullptr;
  g_state.store(kIdle);
}

bool Watchdog::Claim() {
  if (!armed_) return true;
  int running = kRunning;
  if (g_state.compare_exchange_strong(running, kWorkAnswers)) return true;
  return running == kWorkAnswers;
}

}  // namespace guard
