/*
 * Exercises the store in two ways: with a hand-moved clock for expiry, renewal, eviction and
 * fingerprints, and with real threads for deliveries that overlap. The clock tests run on one
 * thread, so each Acquire there has to be settled before the same key is acquired again, or the
 * test would wait forever. The threaded tests use the default clock and very short sleeps.
 */
#include "receiver/idempotency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace receiver {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A clock that tests move by hand.
struct FakeClock {
  std::atomic<system_clock::rep> ticks{system_clock::time_point(std::chrono::hours(500000)).time_since_epoch().count()};
  ClockFunc Func() {
    // The function refers to this clock, so the clock must outlive the store; the tests declare it
    // first for that reason.
    return [this] { return system_clock::time_point(system_clock::duration(ticks.load())); };
  }
  void Advance(system_clock::duration d) { ticks += d.count(); }
};

TEST(IdempotencyStoreTest, MarksLastTwentyFourHours) {
  FakeClock clock;
  IdempotencyStore s(clock.Func());
  EXPECT_FALSE(s.Exists("k"));
  s.Mark("k");
  EXPECT_TRUE(s.Exists("k"));
  EXPECT_FALSE(s.Exists("other"));
  clock.Advance(24h);
  EXPECT_TRUE(s.Exists("k")) << "a mark exactly 24 hours old still counts";
  // The smallest step past the bound: expiry is a strict "greater than 24 hours". It needs a
  // system_clock that counts in nanoseconds, since a coarser one does not accept 1ns implicitly.
  clock.Advance(1ns);
  EXPECT_FALSE(s.Exists("k"));
}

TEST(IdempotencyStoreTest, MarkRenewsAndEvictsExpired) {
  FakeClock clock;
  IdempotencyStore s(clock.Func());
  s.Mark("old");
  s.Mark("renewed");
  clock.Advance(20h);
  s.Mark("renewed");
  clock.Advance(5h);
  // At hour 25 the renewed mark is 5 hours old, counted from its second Mark at hour 20, while
  // "old" is 25 hours old.
  EXPECT_TRUE(s.Exists("renewed"));
  s.Mark("new");  // evicts "old", more than 24 hours old
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_FALSE(s.Exists("old"));
}

TEST(IdempotencyStoreTest, AtTheBoundTheOldestTenthGoes) {
  FakeClock clock;
  IdempotencyStore s(clock.Func());
  for (std::size_t i = 0; i < IdempotencyStore::kMaxKeys; ++i) {
    s.Mark("k" + std::to_string(i));
    // Distinct times make the eviction order the insertion order; marks of equal time would be
    // ordered by key text, with "k10" before "k2". The whole loop advances only 100 seconds, so
    // nothing expires.
    clock.Advance(1ms);
  }
  ASSERT_EQ(s.Size(), IdempotencyStore::kMaxKeys);
  s.Mark("next");
  // 100,000 marks less the oldest 10,000 (k0 to k9999), plus "next", gives 90,001.
  EXPECT_EQ(s.Size(), IdempotencyStore::kMaxKeys - IdempotencyStore::kMaxKeys / 10 + 1);
  EXPECT_FALSE(s.Exists("k0"));
  EXPECT_FALSE(s.Exists("k9999"));
  EXPECT_TRUE(s.Exists("k10000"));
  EXPECT_TRUE(s.Exists("next"));
}

TEST(IdempotencyStoreTest, AcquireCommitRelease) {
  FakeClock clock;
  IdempotencyStore s(clock.Func());
  EXPECT_EQ(s.Acquire("a"), IdempotencyStore::Claim::kNew);
  EXPECT_FALSE(s.Exists("a")) << "reserved, not yet marked";
  s.Release("a");
  EXPECT_EQ(s.Acquire("a"), IdempotencyStore::Claim::kNew) << "a released key is new again";
  s.Commit("a");
  EXPECT_TRUE(s.Exists("a"));
  EXPECT_EQ(s.Acquire("a"), IdempotencyStore::Claim::kDuplicate);
  clock.Advance(25h);
  EXPECT_EQ(s.Acquire("a"), IdempotencyStore::Claim::kNew) << "an expired mark is new";
  s.Commit("a");
}

TEST(IdempotencyStoreTest, AKeyOfAnotherExportIsAConflict) {
  FakeClock clock;
  IdempotencyStore s(clock.Func());
  ASSERT_EQ(s.Acquire("k", "export A"), IdempotencyStore::Claim::kNew);
  s.Commit("k", "export A");
  EXPECT_EQ(s.Acquire("k", "export A"), IdempotencyStore::Claim::kDuplicate);
  EXPECT_EQ(s.Acquire("k", "export B"), IdempotencyStore::Claim::kConflict);
  // Acquire changes no mark on a conflict, so the stored fingerprint is still that of export A.
  EXPECT_EQ(s.Acquire("k", "export A"), IdempotencyStore::Claim::kDuplicate) << "the conflict took nothing over";
  clock.Advance(25h);
  EXPECT_EQ(s.Acquire("k", "export B"), IdempotencyStore::Claim::kNew) << "after 24 hours the key is free";
  s.Commit("k", "export B");
  EXPECT_EQ(s.Acquire("k", "export B"), IdempotencyStore::Claim::kDuplicate);
}

TEST(IdempotencyStoreTest, OverlappingDeliveriesAreOneNewTheRestDuplicates) {
  IdempotencyStore s;
  constexpr int kThreads = 8;
  std::atomic<int> fresh{0}, dup{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (s.Acquire("same") == IdempotencyStore::Claim::kNew) {
        ++fresh;
        // Holding the reservation for a while makes it likely that the other threads arrive during
        // it and have to wait in Acquire.
        std::this_thread::sleep_for(5ms);  // the write of the first delivery
        s.Commit("same");
      } else {
        ++dup;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(dup.load(), kThreads - 1);
}

TEST(IdempotencyStoreTest, WaiterTakesOverAfterAFailedFirstDelivery) {
  IdempotencyStore s;
  ASSERT_EQ(s.Acquire("k"), IdempotencyStore::Claim::kNew);
  // -1 lies outside the values of Claim (0 to 2), so it can only mean that Acquire has not
  // returned.
  std::atomic<int> result{-1};
  std::thread second([&] { result = static_cast<int>(s.Acquire("k")); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), -1) << "the second delivery waits for the first";
  s.Release("k");  // the first delivery's write failed
  second.join();
  EXPECT_EQ(result.load(), static_cast<int>(IdempotencyStore::Claim::kNew));
  s.Commit("k");
}

}  // namespace
}  // namespace receiver
