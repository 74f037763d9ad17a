/*
 * Keeps timed marks in two containers that must change together, plus a set of reserved keys, all
 * under one mutex that the *Locked helpers expect to be held. Acquire reserves a key; Commit or
 * Release ends the reservation and wakes the waiters. Expiry is lazy: lookups pass over stale
 * marks, and only marking removes them, so Size can count stale ones.
 */
#include "receiver/idempotency.h"

#include <algorithm>
#include <utility>

namespace receiver {

IdempotencyStore::IdempotencyStore(ClockFunc now)
    : now_(now ? std::move(now) : ClockFunc([] { return std::chrono::system_clock::now(); })) {}

const IdempotencyStore::Entry* IdempotencyStore::FreshLocked(const std::string& key,
                                                              std::chrono::system_clock::time_point now) const {
  auto it = marks_.find(key);
  if (it == marks_.end() || now - it->second.at > kTTL) return nullptr;
  return &it->second;
}

bool IdempotencyStore::Exists(const std::string& key) const {
  std::lock_guard lock(mu_);
  return FreshLocked(key, now_()) != nullptr;
}

void IdempotencyStore::Mark(const std::string& key, const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  MarkLocked(key, fingerprint);
}

void IdempotencyStore::MarkLocked(const std::string& key, const std::string& fingerprint) {
  auto now = now_();
  EvictLocked(now);
  auto [it, inserted] = marks_.try_emplace(key, Entry{now, fingerprint});
  if (!inserted) {
    // The old time has to be read before the entry is overwritten; otherwise its by_time_ pair
    // would stay behind and later evict the renewed mark.
    by_time_.erase({it->second.at, key});
    it->second = Entry{now, fingerprint};
  }
  by_time_.emplace(now, key);
}

void IdempotencyStore::EvictLocked(std::chrono::system_clock::time_point now) {
  auto drop_oldest = [this] {
    auto oldest = by_time_.begin();
    marks_.erase(oldest->second);
    by_time_.erase(oldest);
  };
  while (!by_time_.empty() && now - by_time_.begin()->first > kTTL) drop_oldest();
  if (marks_.size() < kMaxKeys) return;
  // At 100,000 marks this drops 10,000, so the next 10,000 new keys need no such pass.
  for (std::size_t n = std::max<std::size_t>(marks_.size() / 10, 1); n > 0; --n) drop_oldest();
}

IdempotencyStore::Claim IdempotencyStore::Acquire(const std::string& key, const std::string& fingerprint) {
  std::unique_lock lock(mu_);
  // notify_all also wakes waiters for other keys, hence the predicate; the clock is read after the
  // wait, so freshness is judged at that moment.
  released_.wait(lock, [&] { return !pending_.contains(key); });
  if (const Entry* e = FreshLocked(key, now_())) {
    return e->fingerprint == fingerprint ? Claim::kDuplicate : Claim::kConflict;
  }
  pending_.insert(key);
  return Claim::kNew;
}

void IdempotencyStore::Commit(const std::string& key, const std::string& fingerprint) {
  {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    // Marking under the same lock as the erase leaves no gap in which a waiter could find the key
    // neither reserved nor marked.
    MarkLocked(key, fingerprint);
  }
  released_.notify_all();
}

void IdempotencyStore::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }
  released_.notify_all();
}

std::size_t IdempotencyStore::Size() const {
  std::lock_guard lock(mu_);
  return marks_.size();
}

}  // namespace receiver
