/*
 * Keeps a one-way flag under a mutex; the waits test the flag before they sleep, so one that
 * begins after Set returns true at once.
 */
#include "transport/ready.h"

#include "transport/queue.h"

namespace transport {

void Ready::Set() {
  std::lock_guard lock(mu_);
  if (set_) return;
  set_ = true;
  cv_.notify_all();
}

bool Ready::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Ready::Wait(std::chrono::nanoseconds timeout, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, timeout, [&] { return set_; });
}

bool Ready::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return set_; });
}

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is false for good, so only the stop token can end this wait.
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace transport
