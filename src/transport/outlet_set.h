// The connected clients of a streaming server: a set of outlets under a read-write
// lock. Broadcasting takes the read lock and tries every outlet once; adding, removing
// and closing take the write lock. An outlet is closed only by whoever removes it from
// the set, under the write lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "transport/http.h"

namespace transport {

class OutletSet {
 public:
  // Adds the outlet; the number of outlets afterwards.
  int Add(std::shared_ptr<Outlet> outlet) {
    std::unique_lock lock(mu_);
    items_.push_back(std::move(outlet));
    return static_cast<int>(items_.size());
  }

  // Removes and closes the outlet when it is still in the set (then true). `count`
  // receives the number left either way.
  bool Remove(const std::shared_ptr<Outlet>& outlet, int* count = nullptr) {
    std::unique_lock lock(mu_);
    bool found = false;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (*it == outlet) {
        (*it)->Close();
        items_.erase(it);
        found = true;
        break;
      }
    }
    if (count) *count = static_cast<int>(items_.size());
    return found;
  }

  // Closes and removes every outlet.
  void CloseAll() {
    std::unique_lock lock(mu_);
    for (auto& o : items_) o->Close();
    items_.clear();
  }

  int Count() const {
    std::shared_lock lock(mu_);
    return static_cast<int>(items_.size());
  }

  // Offers the payload to every outlet without waiting; calls on_full(outlet) for
  // each one whose queue was full. Returns the number of outlets that took it.
  template <class OnFull>
  int Broadcast(const Payload& payload, OnFull&& on_full) const {
    std::shared_lock lock(mu_);
    int taken = 0;
    for (const auto& o : items_) {
      if (o->TrySend(payload)) {
        ++taken;
      } else {
        on_full(*o);
      }
    }
    return taken;
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Outlet>> items_;
};

}  // namespace transport
