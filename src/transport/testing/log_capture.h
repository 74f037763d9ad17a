// Collects the lines written to the process logger while it lives.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"

namespace transport::testing {

// The sink runs on whichever thread logs while tests read from their own, so mu_ guards lines_ on
// both sides. Captures must end in reverse order of creation, since each one puts back the sink it
// found.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, which is why copying is deleted.
    old_ = lib::SetLogSink([this](std::string_view text) {
      std::lock_guard lock(mu_);
      std::string line(text);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      lines_.push_back(std::move(line));
    });
  }
  ~LogCapture() { lib::SetLogSink(std::move(old_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that begin with the prefix.
  int Count(const std::string& prefix) const {
    // rfind with position 0 matches only at the start of a line. A prefix ending in "(total: 1"
    // would also count "(total: 10)", so close the bracket for an exact number.
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  bool Has(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Waits until some line begins with the prefix.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // Count takes and releases mu_ on each poll, so the sink can add lines between polls.
      if (Count(prefix) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Count(prefix) > 0;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  lib::LogSink old_;
};

// Polls the condition until it holds or the timeout passes.
template <class F>
bool Eventually(F&& f, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline, so the condition is tested even with a zero timeout.
  return f();
}

}  // namespace transport::testing
