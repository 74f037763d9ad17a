/*
 * Checks how the dashboard gets its port, what its events look like and how stream addresses are
 * written. The binding tests open real loopback listeners and keep them open to make ports busy,
 * so they depend on what else the machine has bound.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lib/json.h"
#include "lib/timefmt.h"
#include "mockstream/mockstream.h"
#include "mockstream/testutil.h"
#include "transport/listener.h"

namespace mockstream {
namespace {

// Binds one port twice: the first listener stays open in sock, so the second attempt has to fail
// with the coded error.
TEST(BindDashboardTest, GivenPort) {
  int free_port = testing::FreeStreamPorts();
  ASSERT_NE(free_port, 0);
  auto sock = BindDashboard("127.0.0.1", free_port, 9000);
  ASSERT_TRUE(sock) << sock.error().Message();
  EXPECT_EQ(sock->port, free_port);
  EXPECT_TRUE(sock->listener.IsOpen());

  // The same port again, while the first listener holds it.
  auto again = BindDashboard("127.0.0.1", free_port, 9000);
  ASSERT_FALSE(again);
  const CodedError* coded = again.error().As<CodedError>();
  ASSERT_NE(coded, nullptr) << again.error().Message();
  EXPECT_EQ(coded->title, fmt::format("Can't start the web dashboard: port {} is already in use.", free_port));
}

TEST(BindDashboardTest, OtherFailureIsNotCoded) {
  auto sock = BindDashboard("192.0.2.1", 0, 9000);
  ASSERT_FALSE(sock);
  EXPECT_EQ(sock.error().As<CodedError>(), nullptr);
  EXPECT_TRUE(sock.error().Message().starts_with("web dashboard failed to start: ")) << sock.error().Message();
}

TEST(BindDashboardTest, SearchSkipsTheStreamPortsAndEndsWithTheCodedError) {
  // The stream on 8790..8792: the search starts above them.
  auto first = BindDashboard("127.0.0.1", 0, 8790);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_GE(first->port, 8793);
  EXPECT_LE(first->port, 8839);

  // Hold every port of the range that is still free; the search then finds none.
  std::vector<transport::Listener> held;
  // Moved, not closed, so the port found above stays taken during the second search.
  held.push_back(std::move(first->listener));
  for (int p = 8790; p <= 8839; ++p) {
    if (auto ln = transport::Listener::Open("127.0.0.1", p)) held.push_back(std::move(*ln));
  }
  // A stream on 8787 covers 8787 to 8789, all below the range, so no candidate is skipped and
  // every one is found busy.
  auto none = BindDashboard("127.0.0.1", 0, 8787);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "KQ-MOCK-004: Can't start the web dashboard: no free port near 8790.");
}

TEST(WebEventTest, Envelope) {
  auto t = lib::ParseRFC3339("2026-01-02T03:04:05.5Z");
  ASSERT_TRUE(t);
  // The parsed time may have a finer tick than the system clock, hence the explicit cast.
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t->Sys().time_since_epoch()));
  struct Case {
    std::string name;
    std::map<std::string, double> metrics;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"metrics sorted, whole numbers without fraction",
       {{"motion", 0.25}, {"hr", 72}},
       R"({"source":"wear","payload":{"a":[1,2]},"metrics":{"hr":72,"motion":0.25},"ts":"2026-01-02T03:04:05.5Z"})"},
      {"no metrics: member left out", {}, R"({"source":"wear","payload":{"a":[1,2]},"ts":"2026-01-02T03:04:05.5Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WebEvent(R"({"a":[1,2]})", c.metrics, now);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(lib::json::Parse(*got)) << "the envelope is one JSON document";
  }
  // Neither value can be written as JSON, so no envelope comes back.
  EXPECT_FALSE(WebEvent("{}", {{"hr", std::numeric_limits<double>::quiet_NaN()}}, now));
  EXPECT_FALSE(WebEvent("{}", {{"hr", std::numeric_limits<double>::infinity()}}, now));
}

// Without a path the address ends after the port, and an IPv6 host gets brackets so its colons
// stay apart from the port's.
TEST(StreamURLTest, Forms) {
  EXPECT_EQ(StreamURL("ws", "127.0.0.1", 8787, "/zxi"), "ws://127.0.0.1:8787/zxi");
  EXPECT_EQ(StreamURL("http", "0.0.0.0", 8788, "/zxi/sse"), "http://0.0.0.0:8788/zxi/sse");
  EXPECT_EQ(StreamURL("udp", "127.0.0.1", 8789), "udp://127.0.0.1:8789");
  EXPECT_EQ(StreamURL("ws", "::1", 8787, "/zxi"), "ws://[::1]:8787/zxi");
}

}  // namespace
}  // namespace mockstream
