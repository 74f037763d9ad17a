#include "lib/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <pthread.h>

#include <chrono>
#include <thread>

namespace {

TEST(InterruptWatcher, SignalRequestsAStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    lib::InterruptWatcher w;
    EXPECT_FALSE(w.Token().stop_requested());
    ::kill(::getpid(), sig);  // blocked here, taken by the watcher thread
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!w.Token().stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(w.Token().stop_requested());
    EXPECT_EQ(w.Signal(), sig);
  }
}

bool Blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// A signal that arrives after main has held the two, but before any watcher exists,
// waits for the watcher instead of ending the process on the spot.
TEST(InterruptWatcher, SeesASignalThatCameBeforeIt) {
  lib::HoldStopSignals();
  EXPECT_TRUE(Blocked(SIGINT));
  EXPECT_TRUE(Blocked(SIGTERM));
  ::kill(::getpid(), SIGTERM);  // without the hold this would end the test program
  {
    lib::InterruptWatcher w;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!w.Token().stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(w.Token().stop_requested());
    EXPECT_EQ(w.Signal(), SIGTERM);
  }
  EXPECT_TRUE(Blocked(SIGTERM)) << "the watcher leaves the mask as it found it";
  lib::ReleaseStopSignals();
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

}  // namespace

namespace {

// The first signal asks for a stop; a command stuck in a call that never looks at it
// (a blocking open, a read of a pipe nobody writes) still ends on the second.
void StuckUntilTheSecondSignal(int first, int second) {
  lib::InterruptWatcher w;
  ::kill(::getpid(), first);
  while (!w.Token().stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(::getpid(), second);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(InterruptWatcherDeathTest, SecondSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StuckUntilTheSecondSignal(SIGINT, SIGINT), ::testing::ExitedWithCode(130), "");
  EXPECT_EXIT(StuckUntilTheSecondSignal(SIGTERM, SIGTERM), ::testing::ExitedWithCode(143), "");
  // The second signal names the exit, whichever came first.
  EXPECT_EXIT(StuckUntilTheSecondSignal(SIGINT, SIGTERM), ::testing::ExitedWithCode(143), "");
}

}  // namespace
