#include "generator/queue.h"

namespace generator {

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(period <= std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(1) : period),
      next_(std::chrono::steady_clock::now() + period_),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

Ticker::~Ticker() { Stop(); }

void Ticker::Reset(std::chrono::nanoseconds period) {
  std::lock_guard lock(mu_);
  period_ = period <= std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(1) : period;
  next_ = std::chrono::steady_clock::now() + period_;
  changed_.notify_all();
}

void Ticker::Stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  ticks_.Close();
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
    // Skip the ticks that a slow reader missed, keeping the phase of the schedule.
    next_ = due + period_;
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  }
}

bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace generator
