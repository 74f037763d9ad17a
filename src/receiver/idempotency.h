// Recognising repeated deliveries: the keys of accepted exports with the moment each
// was last marked and a fingerprint of the export stored under it, remembered for 24
// hours and never more than 100,000 of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace receiver {

using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

class IdempotencyStore {
 public:
  static constexpr std::chrono::hours kTTL{24};
  static constexpr std::size_t kMaxKeys = 100'000;

  explicit IdempotencyStore(ClockFunc now = {});
  IdempotencyStore(const IdempotencyStore&) = delete;
  IdempotencyStore& operator=(const IdempotencyStore&) = delete;

  // True when the key was marked at most 24 hours ago.
  bool Exists(const std::string& key) const;
  // Marks the key now with the fingerprint (renewing an older mark), after evicting
  // marks older than 24 hours and, at the bound, the oldest tenth of the rest.
  void Mark(const std::string& key, const std::string& fingerprint = {});

  // The check and the mark of one delivery as one step, so that two deliveries of one
  // key that overlap are one new and one duplicate. kNew reserves the key for the
  // caller, who must then Commit it (the export is stored) or Release it (storing
  // failed, so a retry must count as new). kDuplicate is a fresh mark of the same
  // fingerprint: the same export again. kConflict is a fresh mark of another
  // fingerprint: the key was used for a different export, which must not be taken for
  // that one. A delivery of a key that another caller holds waits until that caller
  // has decided.
  enum class Claim { kNew, kDuplicate, kConflict };
  Claim Acquire(const std::string& key, const std::string& fingerprint = {});
  void Commit(const std::string& key, const std::string& fingerprint = {});
  void Release(const std::string& key);

  std::size_t Size() const;

 private:
  struct Entry {
    std::chrono::system_clock::time_point at;
    std::string fingerprint;
  };
  const Entry* FreshLocked(const std::string& key, std::chrono::system_clock::time_point now) const;
  void MarkLocked(const std::string& key, const std::string& fingerprint);
  void EvictLocked(std::chrono::system_clock::time_point now);

  ClockFunc now_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  // Each key's mark, and the same marks ordered by time (oldest first), so eviction
  // touches only the keys it removes.
  std::unordered_map<std::string, Entry> marks_;
  std::set<std::pair<std::chrono::system_clock::time_point, std::string>> by_time_;
  std::set<std::string> pending_;
};

}  // namespace receiver
