// The maths stubs, in a binary linked as the program is: every call of these names lands
// on a stub, and the first one fills the slots. The arguments travel in vector registers
// (two of them for hypot and pow), beside an integer pointer for frexp and modf.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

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

int InChild(int (*body)()) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(LibmStubs, FirstCallsFromManyThreadsKeepTheirArguments) {
  int failed = InChild([] {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        if (Wrong() != 0) wrong.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    if (wrong.load() != 0) return 20;
    // The rounding mode round-trips through the stubs as well.
    if (std::fesetround(FE_DOWNWARD) != 0 || std::fegetround() != FE_DOWNWARD) return 21;
    std::fesetround(FE_TONEAREST);
    return Wrong();  // through the filled slots
  });
  EXPECT_EQ(failed, 0) << "the child's failed check (100+n: killed by signal n)";
}

}  // namespace
