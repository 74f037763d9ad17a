/*
 * Keeps a periodic schedule in next_, guarded by mu_, and hands out a tick once the clock reaches
 * it. Run puts ticks on the queue from the ticker's own task, while Wait takes them from the same
 * schedule on the caller's thread. Reset and Stop change the shared state under the lock and
 * signal changed_, so that a sleeper looks again.
 */
#include "generator/queue.h"

namespace generator {

Ticker::Ticker(std::chrono::nanoseconds period, Mode mode)
    : period_(period <= std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(1) : period),
      next_(std::chrono::steady_clock::now() + period_) {
  if (mode == Mode::kOwnTask) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Reset(std::chrono::nanoseconds period) {
  std::lock_guard lock(mu_);
  period_ = period <= std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(1) : period;
  next_ = std::chrono::steady_clock::now() + period_;
  changed_.notify_all();
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Run watches the stop token, not stopped_, so this is what ends it. The lock is already
  // released, as Run needs it to wake, and the ticker's own thread must not join itself.
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  ticks_.Close();
}

void Ticker::AdvanceLocked(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now) {
  // Skip the ticks that a slow reader missed, keeping the phase of the schedule.
  next_ = due + period_;
  // With a period of 40, due 100 and now 270, next_ starts at 140; (270 - 140) / 40 + 1 = 4 more
  // periods give 300, strictly after now.
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
}

void Ticker::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto due = next_;
    // Wakes early on Reset (next_ moves) or Stop.
    changed_.wait_until(lock, stop, due, [&] { return next_ != due; });
    if (stop.stop_requested()) break;
    if (next_ != due) continue;
    auto now = std::chrono::steady_clock::now();
    if (now < due) continue;
    ticks_.TryPush(now);
    AdvanceLocked(due, now);
  }
}

std::optional<TickTime> Ticker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_ || stop.stop_requested()) return std::nullopt;
    auto due = next_;
    auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      AdvanceLocked(due, now);
      return now;
    }
    // Wakes early on Reset (next_ moves), Stop or the stop token.
    changed_.wait_until(lock, stop, due, [&] { return stopped_ || next_ != due; });
  }
}

}  // namespace generator
