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
