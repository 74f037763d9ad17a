/*
 * Holds the one shared cancellation error and a sleep on a private condition variable that a stop
 * request cuts short.
 */
#include "lib/queue.h"

namespace lib {

const Error& Cancelled() {
  static const Error sentinel = Err("context canceled");
  return sentinel;
}

bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace lib
