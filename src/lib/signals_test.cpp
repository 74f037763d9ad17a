#include "lib/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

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

}  // namespace
