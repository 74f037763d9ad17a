// The maths stubs, in a binary linked as the program is: every call of these names lands
// on a stub, and the first one fills the slots. The arguments travel in vector registers
// (two of them for hypot and pow), beside an integer pointer for frexp and modf.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>

#include "lazy_stubs_testutil.h"

namespace {

volatile double g_three = 3.0, g_four = 4.0, g_two = 2.0, g_ten = 10.0, g_neg = -1.5, g_eight = 8.0;

// The number of the first value that came back wrong, 0 when none did.
int Wrong() {
  if (std::hypot(g_three, g_four) != 5.0) return 1;
  if (std::pow(g_two, g_ten) != 1024.0) return 2;
  if (std::floor(g_neg) != -2.0) return 3;
  if (std::trunc(g_neg) != -1.0) return 4;
  if (std::round(g_neg) != -2.0 || std::lround(g_neg) != -2 || std::llround(g_neg) != -2) return 5;
  if (std::log2(g_eight) != 3.0 || std::sqrt(g_four) != 2.0 || std::log(1.0 * g_two / g_two) != 0.0) return 6;
  int exp = 0;
  if (std::frexp(g_eight, &exp) != 0.5 || exp != 4) return 7;
  double whole = 0;
  if (std::modf(g_neg, &whole) != -0.5 || whole != -1.0) return 8;
  if (std::sin(g_two - g_two) != 0.0) return 9;
  return 0;
}

TEST(LibmStubs, FirstCallsFromManyThreadsKeepTheirArguments) {
  int failed = deps::testing::InChild([] {
    if (deps::testing::WrongFromThreadsAtOnce(8, [](int) { return Wrong() == 0; }) != 0) return 20;
    // The rounding mode round-trips through the stubs as well.
    if (std::fesetround(FE_DOWNWARD) != 0 || std::fegetround() != FE_DOWNWARD) return 21;
    std::fesetround(FE_TONEAREST);
    return Wrong();  // through the filled slots
  });
  EXPECT_EQ(failed, 0) << "the child's failed check (100+n: killed by signal n)";
}

}  // namespace
