#include "guard/overdue.h"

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

Watchdog::Watchdog(std::chrono::milliseconds budget, Late late) : late_(std::move(late)) {
  timer_ = std::thread([this, budget] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, budget, [this] { return state_ != State::kRunning; })) return;
    state_ = State::kLate;
    lock.unlock();
    try {
      late_();
    } catch (...) {
      // late writes an answer and ends the process; should it throw instead, the work
      // still stays silent, which the host reads as no decision, never as a bad one.
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kRunning) state_ = State::kWorkAnswers;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool Watchdog::Claim() {
  std::lock_guard lock(mu_);
  if (state_ == State::kLate) return false;
  state_ = State::kWorkAnswers;
  cv_.notify_all();
  return true;
}

}  // namespace guard
