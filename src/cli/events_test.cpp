/*
 * Pins the exact bytes of event lines and the timing rules of the throttle and the TCP wait. The
 * event tests share a fixture that writes into a string with a fixed clock, so they can compare
 * whole lines. The throttle test moves its own clock by hand, while the TCP test uses a real
 * loopback socket and real time.
 */
#include "cli/events.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/errors.h"

namespace {

using namespace std::chrono;

// A fixed clock and UTC, so that every byte of a line is known.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ for local time once tzset has run.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  lib::StringWriter out;
  // Declared after the writer because it is built from it; members are initialised in declaration
  // order.
  cli::EventEmitter em{out, "tessarin mock start", [] { return system_clock::time_point(milliseconds(1797620000250)); }};
};

TEST_F(Events, LineFormat) {
  em.Started();
  // Top-level fields come out sorted and the extra "ts" is dropped, but the nested object keeps
  // its given order, b before a.
  em.Ready({{"zeta", 1}, {"alpha", "<b> & c"}, {"ts", "dropped"}, {"nested", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(out.str(),
            "{\"event\":\"started\",\"ts\":\"2026-12-18T18:53:20.250Z\",\"command\":\"tessarin mock start\"}\n"
            "{\"event\":\"ready\",\"ts\":\"2026-12-18T18:53:20.250Z\",\"command\":\"tessarin mock start\","
            "\"alpha\":\"\\u003cb\\u003e \\u0026 c\",\"nested\":{\"b\":1,\"a\":2},\"zeta\":1}\n");
}

TEST_F(Events, NothingAfterATerminalEvent) {
  em.Warning("m", {{"message", "m2"}});
  // The caller's ok=false must replace the default true.
  em.Done({{"ok", false}, {"payloads", 3}});
  EXPECT_TRUE(em.Terminated());
  EXPECT_FALSE(em.Emit("item"));
  em.Error(lib::Err("late"));
  em.Warning("late");
  EXPECT_EQ(out.str(),
            "{\"event\":\"warning\",\"ts\":\"2026-12-18T18:53:20.250Z\",\"command\":\"tessarin mock start\","
            "\"message\":\"m2\"}\n"
            "{\"event\":\"done\",\"ts\":\"2026-12-18T18:53:20.250Z\",\"command\":\"tessarin mock start\","
            "\"ok\":false,\"payloads\":3}\n");
}

TEST_F(Events, ErrorCarriesTheEnvelope) {
  em.Error(cli::NewUserError("KQ-MOCK-004", "Port in use."));
  EXPECT_EQ(out.str(),
            "{\"event\":\"error\",\"ts\":\"2026-12-18T18:53:20.250Z\",\"command\":\"tessarin mock start\","
            "\"class\":\"user\",\"error_code\":\"KQ-MOCK-004\",\"exit_code\":1,\"message\":\"Port in use.\",\"ok\":false}\n");
  EXPECT_TRUE(em.Terminated());
}

TEST_F(Events, UnwritableFieldIsLeftOut) {
  // NaN has no form in JSON, so only this field goes missing and the line stays valid.
  em.Item({{"bad", std::nan("")}, {"good", 1}});
  EXPECT_EQ(out.str(),
            "{\"event\":\"item\",\"ts\":\"2026-12-18T18:53:20.250Z\",\"command\":\"tessarin mock start\",\"good\":1}\n");
}

TEST(ProgressThrottle, PassesFirstFinalAndOnePerInterval) {
  steady_clock::time_point t{};
  // The clock reads t by reference, so each step below moves the throttle's time.
  cli::progressThrottle th(milliseconds(150), [&t] { return t; });
  EXPECT_TRUE(th.allow("a", 1, 100));
  t += milliseconds(100);
  EXPECT_FALSE(th.allow("a", 2, 100));
  EXPECT_TRUE(th.allow("b", 1, 100)) << "keys do not hold each other back";
  t += milliseconds(60);
  // Now at 160 ms: the refusal at 100 did not restart the interval, which still counts from 0.
  EXPECT_TRUE(th.allow("a", 3, 100));
  t += milliseconds(1);
  EXPECT_TRUE(th.allow("a", 100, 100)) << "the final update always passes";
  t += milliseconds(1);
  // At 162 ms, 1 ms after the last pass. With total 0 no update counts as final, so the interval
  // decides.
  EXPECT_FALSE(th.allow("a", 5, 0)) << "an unknown total is only time-limited";
}

TEST(CombineProgress, CallsEachInOrder) {
  std::string calls;
  // The null entry in the middle must be skipped, not called.
  auto f = cli::combineProgress({[&](int64_t d, int64_t) { calls += "a" + std::to_string(d); }, nullptr,
                                 [&](int64_t, int64_t t) { calls += "b" + std::to_string(t); }});
  f(1, 2);
  EXPECT_EQ(calls, "a1b2");
  EXPECT_FALSE(cli::combineProgress({}));
}

TEST(WaitForTCP, SucceedsOnAListenerAndFailsOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, which getsockname reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  // The kernel completes the connection from the listen backlog, so no accept is needed. An empty
  // error means success.
  EXPECT_FALSE(cli::waitForTCP({}, "127.0.0.1:" + std::to_string(port), seconds(1)));
  ::close(fd);
  auto start = steady_clock::now();
  lib::Error e = cli::waitForTCP({}, "127.0.0.1:" + std::to_string(port), nanoseconds(0));
  EXPECT_TRUE(e);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  // The stop callback is asked only after a first failed dial, so this relies on the port being
  // closed by now.
  EXPECT_EQ(cli::waitForTCP([] { return true; }, "127.0.0.1:" + std::to_string(port), seconds(5)).Message(),
            "context canceled");
}

}  // namespace
