#include "generator/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace generator {
namespace {

using std::chrono::milliseconds;

TEST(Queue, BoundedFirstInFirstOut) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(Queue, CloseDrainsThenEnds) {
  Queue<std::string> q(4);
  q.TryPush("a");
  q.Close();
  q.Close();
  EXPECT_FALSE(q.TryPush("b"));
  EXPECT_FALSE(q.Push("b"));
  EXPECT_EQ(q.Pop(), "a");  // queued before Close, still handed out
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_TRUE(q.Closed());
}

TEST(Queue, PushWaitsForRoom) {
  Queue<int> q(1);
  q.TryPush(1);
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(), 1);
  t.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.Pop(), 2);
}

TEST(Queue, WaitsEndOnStopOrClose) {
  Queue<int> empty(1);
  std::stop_source stop;
  std::thread popper([&] { EXPECT_EQ(empty.Pop(stop.get_token()), std::nullopt); });
  Queue<int> full(1);
  full.TryPush(1);
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2, stop.get_token())); });
  std::this_thread::sleep_for(milliseconds(20));
  stop.request_stop();
  popper.join();
  pusher.join();
  EXPECT_EQ(full.Size(), 1u);

  Queue<int> closing(1);
  std::thread waiter([&] { EXPECT_EQ(closing.Pop(), std::nullopt); });
  std::this_thread::sleep_for(milliseconds(20));
  closing.Close();
  waiter.join();
}

TEST(Ticker, TicksKeepsOneAndResets) {
  Ticker t(milliseconds(10));
  auto first = t.C().Pop();
  ASSERT_TRUE(first.has_value());
  // Unread ticks are dropped: at most one waits, however many fall due.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (t.C().Size() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(t.C().Size(), 1u);

  t.Reset(std::chrono::hours(1));
  t.C().TryPop();
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(t.C().Size(), 0u);  // the long period holds the next tick back
  t.Reset(milliseconds(5));
  EXPECT_TRUE(t.C().Pop().has_value());

  t.Stop();
  t.Stop();
  EXPECT_TRUE(t.C().Closed());
}

// On the caller's thread: a tick that fell due while the caller was busy comes at
// once, but only one however many were missed; Reset moves the next tick; Stop and the
// stop token end a wait.
TEST(Ticker, OnTheCallerKeepsOneMissedTickAndResets) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = milliseconds(40);
  Ticker t(kPeriod, Ticker::Mode::kOnCaller);
  std::optional<TickTime> first = t.Wait({});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(t.C().Size(), 0u);  // no task fills the queue
  // Half way through the fifth period: four ticks were missed, the next is half a
  // period away.
  std::this_thread::sleep_until(*first + 4 * kPeriod + kPeriod / 2);
  auto start = Clock::now();
  ASSERT_TRUE(t.Wait({}).has_value());
  EXPECT_LT(Clock::now() - start, milliseconds(15)) << "the missed tick waits for nobody";
  start = Clock::now();
  ASSERT_TRUE(t.Wait({}).has_value());
  EXPECT_GE(Clock::now() - start, milliseconds(5)) << "the other missed ticks were dropped";

  t.Reset(std::chrono::hours(1));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.request_stop();
  });
  start = Clock::now();
  EXPECT_FALSE(t.Wait(stop.get_token()).has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  stopper.join();

  std::thread resetter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    t.Reset(milliseconds(1));
  });
  EXPECT_TRUE(t.Wait({}).has_value()) << "a shorter period ends the long wait";
  resetter.join();

  std::thread ender([&] {
    std::this_thread::sleep_for(milliseconds(20));
    t.Stop();
  });
  t.Reset(std::chrono::hours(1));
  EXPECT_FALSE(t.Wait({}).has_value());
  ender.join();
  EXPECT_FALSE(t.Wait({}).has_value());
}

TEST(SleepFor, EndsEarlyOnStop) {
  std::stop_source stop;
  EXPECT_TRUE(SleepFor(milliseconds(1), stop.get_token()));
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(std::chrono::seconds(30), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  t.join();
}

TEST(Cancelled, IsOneSentinel) {
  lib::Error wrapped = lib::WrapWith("generator error", Cancelled());
  EXPECT_TRUE(wrapped.Matches(Cancelled()));
  EXPECT_FALSE(lib::Err("context canceled").Matches(Cancelled()));
  EXPECT_EQ(Cancelled().Message(), "context canceled");
}

}  // namespace
}  // namespace generator
