// A whole-operation time limit as a stop token: it fires when the limit has passed, or
// at once when the parent token (an interrupt) fires, so every request made under it
// ends then, however many there are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lib {

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : Deadline(std::stop_token(), limit) {}
  Deadline(std::stop_token parent, std::chrono::milliseconds limit)
      : on_parent_(parent, [this] { source_.request_stop(); }),
        timer_([this, limit](std::stop_token own) {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, own, limit, [] { return false; }) && !own.stop_requested()) source_.request_stop();
        }) {}
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> on_parent_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread timer_;
};

}  // namespace lib
