// A one-shot readiness signal. A server sets it once its listening socket is open;
// whoever started the server waits on it, with a time limit of its own. It moves once
// from unset to set and never back. Safe for any number of threads; not copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace transport {

class Ready {
 public:
  Ready() = default;
  Ready(const Ready&) = delete;
  Ready& operator=(const Ready&) = delete;

  // Sets the signal; later calls do nothing.
  void Set();
  bool IsSet() const;

  // Waits until the signal is set. False when `timeout` passes or `stop` fires first
  // (a zero timeout only looks).
  bool Wait(std::chrono::nanoseconds timeout, std::stop_token stop = {}) const;
  // Waits without a time limit; false only when `stop` fires first.
  bool Wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace transport
