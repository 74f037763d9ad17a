// The fan-out dispatcher: takes one queue of payloads and hands each payload to any
// number of subscribers, each through a bounded queue of its own. A subscriber that
// falls behind loses payloads; it never slows the source or the other subscribers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "lib/log.h"
#include "transport/payload.h"
#include "transport/queue.h"

namespace transport {

template <class T>
class BasicDispatcher {
 public:
  using Subscription = std::shared_ptr<Queue<T>>;

  // A dispatcher over `source` (which must outlive Run) with no subscribers; each queue
  // that Subscribe makes holds `buffer_size` items.
  BasicDispatcher(Queue<T>& source, std::size_t buffer_size) : source_(source), buffer_size_(buffer_size) {}
  BasicDispatcher(const BasicDispatcher&) = delete;
  BasicDispatcher& operator=(const BasicDispatcher&) = delete;

  // A new queue at the end of the list. Allowed before and while Run runs; a queue
  // subscribed after Run has returned is closed at once, so its reader does not wait
  // for payloads that will never come.
  Subscription Subscribe() {
    auto q = std::make_shared<Queue<T>>(buffer_size_);
    std::lock_guard lock(mu_);
    if (finished_) {
      q->Close();
    } else {
      subscribers_.push_back(q);
    }
    return q;
  }

  // Removes the first entry that is `q`, keeping the order of the others. Does not
  // close it. A queue that is not in the list is ignored.
  void Unsubscribe(const Subscription& q) {
    std::lock_guard lock(mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (*it == q) {
        subscribers_.erase(it);
        return;
      }
    }
  }

  // Delivers payloads until `stop` fires or the source is closed and empty; then closes
  // every queue still in the list. Runs once.
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::optional<T> item = source_.Pop(stop);
      if (!item) break;
      Deliver(*item, stop);
    }
    std::lock_guard lock(mu_);
    for (auto& q : subscribers_) q->Close();
    finished_ = true;
  }

  // Payloads not delivered because a subscriber's queue was full, counted once per
  // subscriber and payload.
  std::int64_t DroppedTotal() const { return dropped_total_.load(std::memory_order_relaxed); }

  std::size_t SubscriberCount() const {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  void Deliver(const T& item, const std::stop_token& stop) {
    std::vector<Subscription> list;
    {
      std::lock_guard lock(mu_);
      list = subscribers_;
    }
    int dropped = 0;
    for (const auto& q : list) {
      if (stop.stop_requested()) return;
      if (!q->TryPush(item)) {
        dropped_total_.fetch_add(1, std::memory_order_relaxed);
        ++dropped;
      }
    }
    if (dropped > 0) lib::Logf("Dispatcher: dropped packet for {} subscriber(s) (buffer full)", dropped);
  }

  Queue<T>& source_;
  const std::size_t buffer_size_;
  mutable std::mutex mu_;
  std::vector<Subscription> subscribers_;
  bool finished_ = false;
  std::atomic<std::int64_t> dropped_total_{0};
};

// The mock stream's dispatcher.
using Dispatcher = BasicDispatcher<Payload>;

}  // namespace transport
