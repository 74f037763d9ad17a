/*
 * Ends a Deadline in each of its two ways, by the parent token and by the passing of the limit.
 */
#include "lib/deadline.h"

#include <gtest/gtest.h>

namespace {

TEST(Deadline, AnInterruptEndsItAtOnce) {
  std::stop_source interrupt;
  // An hour cannot pass here, so only the interrupt can fire the token.
  lib::Deadline d(interrupt.get_token(), std::chrono::hours(1));
  EXPECT_FALSE(d.Token().stop_requested());
  interrupt.request_stop();
  // No wait is needed, because request_stop runs the registered callback before it returns.
  EXPECT_TRUE(d.Token().stop_requested());
}

TEST(Deadline, TheLimitEndsItWithoutAnInterrupt) {
  std::stop_source interrupt;
  lib::Deadline d(interrupt.get_token(), std::chrono::milliseconds(30));
  // Polls for up to 200 times 10 ms, about two seconds, so a late timer thread still passes.
  for (int i = 0; i < 200 && !d.Token().stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(d.Token().stop_requested());
  // The stop travels from parent to deadline, not back.
  EXPECT_FALSE(interrupt.stop_requested());
}

}  // namespace
