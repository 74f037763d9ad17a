#include "receiver/idempotency.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace receiver {

IdempotencyStore::IdempotencyStore(ClockFunc now)
    : now_(now ? std::move(now) : ClockFunc([] { return std::chrono::system_clock::now(); })) {}

bool IdempotencyStore::FreshLocked(const std::string& key, std::chrono::system_clock::time_point now) const {
  auto it = marks_.find(key);
  return it != marks_.end() && now - it->second <= kTTL;
}

bool IdempotencyStore::Exists(const std::string& key) const {
  std::lock_guard lock(mu_);
  return FreshLocked(key, now_());
}

void IdempotencyStore::Mark(const std::string& key) {
  std::lock_guard lock(mu_);
  MarkLocked(key);
}

void IdempotencyStore::MarkLocked(const std::string& key) {
  auto now = now_();
  EvictLocked(now);
  marks_[key] = now;
}

void IdempotencyStore::EvictLocked(std::chrono::system_clock::time_point now) {
  std::erase_if(marks_, [&](const auto& kv) { return now - kv.second > kTTL; });
  if (marks_.size() < kMaxKeys) return;
  std::vector<std::pair<std::chrono::system_clock::time_point, const std::string*>> order;
  order.reserve(marks_.size());
  for (const auto& [k, t] : marks_) order.emplace_back(t, &k);
  std::size_t n = std::max<std::size_t>(marks_.size() / 10, 1);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n - 1), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> doomed;
  doomed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) doomed.push_back(*order[i].second);
  for (const std::string& k : doomed) marks_.erase(k);
}

IdempotencyStore::Claim IdempotencyStore::Acquire(const std::string& key) {
  std::unique_lock lock(mu_);
  released_.wait(lock, [&] { return !pending_.contains(key); });
  if (FreshLocked(key, now_())) return Claim::kDuplicate;
  pending_.insert(key);
  return Claim::kNew;
}

void IdempotencyStore::Commit(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    MarkLocked(key);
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
