// A fixed-capacity ring that keeps the last n values. Locks internally.
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace telemetry {

template <class T>
class Ring {
 public:
  // A ring of n slots (at least 1).
  explicit Ring(std::size_t n) : buf_(n == 0 ? 1 : n) {}

  void Push(T value) {
    std::unique_lock lock(mu_);
    buf_[next_] = std::move(value);
    next_ = (next_ + 1) % buf_.size();
    if (next_ == 0) full_ = true;
  }

  // n once full, else the number pushed.
  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return full_ ? buf_.size() : next_;
  }

  // A copy of the stored values, oldest first.
  std::vector<T> Values() const {
    std::shared_lock lock(mu_);
    std::vector<T> out;
    if (full_) {
      out.reserve(buf_.size());
      out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(next_), buf_.end());
      out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(next_));
    } else {
      out.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(next_));
    }
    return out;
  }

  std::size_t Capacity() const { return buf_.size(); }

 private:
  mutable std::shared_mutex mu_;
  std::vector<T> buf_;
  std::size_t next_ = 0;
  bool full_ = false;
};

}  // namespace telemetry
