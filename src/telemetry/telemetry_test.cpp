/*
 * Exercises the ring, the percentile, the sliding meter, both traffic recorders, the error reason
 * reader and the HTTP observer. Time-dependent cases run on a clock moved by hand, so window edges
 * and bucket shifts can be checked exactly. The HTTP cases send a request through the observing
 * wrapper into an in-memory writer, then compare what the callback was told with what the writer
 * received. One last case runs a writer and a reader thread against the same ring.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace telemetry {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // The fixed start lies on a whole second, so results do not depend on when the test runs.
  Time now = Time(std::chrono::seconds(1'700'000'000));
  Clock fn() {
    // The returned clock reads this object through its pointer, so the FakeClock must outlive
    // whatever holds the clock and must not be moved or copied in its place.
    return [this] { return now; };
  }
};

Time AtSecond(std::int64_t s) { return Time(std::chrono::seconds(s)); }

Request Req(Time at, int status, Duration took = 0ns, std::string path = "/") {
  Request r;
  r.At = at;
  r.Method = "GET";
  r.Path = std::move(path);
  r.Status = status;
  r.Took = took;
  return r;
}

// At stays at its default because the receiver test checks counts and order, not times.
Export Exp(std::string id, std::int64_t bytes, std::string path, int status, std::string note = "") {
  Export e;
  e.ID = std::move(id);
  e.Bytes = bytes;
  e.Path = std::move(path);
  e.Status = status;
  e.Note = std::move(note);
  return e;
}

TEST(Ring, KeepsTheLastValuesOldestFirst) {
  Ring<int> r(3);
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(r.Values().empty());
  r.Push(1);
  r.Push(2);
  EXPECT_EQ(r.Len(), 2u);
  EXPECT_EQ(r.Values(), (std::vector<int>{1, 2}));
  r.Push(3);
  EXPECT_EQ(r.Values(), (std::vector<int>{1, 2, 3}));
  r.Push(4);
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.Values(), (std::vector<int>{2, 3, 4}));
  // Six more pushes wrap a ring of three twice, which shows that the order survives more than one
  // turn.
  for (int i = 5; i <= 10; ++i) r.Push(i);
  EXPECT_EQ(r.Values(), (std::vector<int>{8, 9, 10}));
  Ring<int> one(0);  // at least one slot
  one.Push(7);
  one.Push(8);
  EXPECT_EQ(one.Values(), std::vector<int>{8});
}

TEST(P95, IndexOfTheNinetyFifthPercentile) {
  EXPECT_EQ(P95({}), 0ns);
  EXPECT_EQ(P95({7ms}), 7ms);
  std::vector<Duration> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(std::chrono::milliseconds(i));
  std::shuffle(twenty.begin(), twenty.end(), std::mt19937(42));
  // ceil(0.95 * 20) - 1 is index 18, the 19th value. The shuffle proves that P95 sorts its input
  // itself.
  EXPECT_EQ(P95(twenty), 19ms);
  std::vector<Duration> many;
  for (int i = 200; i >= 1; --i) many.push_back(std::chrono::microseconds(i));
  EXPECT_EQ(P95(many), 190us);
  // With two values ceil(1.9) - 1 is index 1, so the larger one is the answer.
  EXPECT_EQ(P95({3ms, 1ms}), 3ms);
}

TEST(Meter, RateOverTheWholeWindowAndTotalSinceCreation) {
  FakeClock clock;
  Meter m(5s, clock.fn());
  m.Add(10);
  EXPECT_DOUBLE_EQ(m.PerSecond(), 2.0) << "the whole window counts, also when the meter is young";
  clock.now += 5s;
  EXPECT_DOUBLE_EQ(m.PerSecond(), 2.0) << "a stamp exactly one window old stays";
  // One nanosecond past the window drops the ten events from the rate, while Total keeps them.
  clock.now += 1ns;
  EXPECT_DOUBLE_EQ(m.PerSecond(), 0.0);
  EXPECT_EQ(m.Total(), 10);
  m.Add(1);
  clock.now += 3s;
  m.Add(4);
  // The stamp of the single event is 3 s old and still inside the window, so 1 + 4 events over 5 s
  // give 1.0.
  EXPECT_DOUBLE_EQ(m.PerSecond(), 1.0);
  EXPECT_EQ(m.Total(), 15);
}

TEST(LocalTraffic, PerSecondBucketsFollowTheRequestsAndTheClock) {
  FakeClock clock;
  clock.now = AtSecond(101) + 300ms;
  LocalTraffic t(clock.fn());
  // The clock stands in second 101, so index 39 is second 101 and index 38 is second 100, which
  // got two requests.
  for (auto s : {100, 100, 101}) t.Record(Req(AtSecond(s) + 10ms, 200));
  auto snap = t.Snapshot();
  ASSERT_EQ(snap.PerInterval.size(), 40u);
  EXPECT_EQ(snap.PerInterval[38], 2);
  EXPECT_EQ(snap.PerInterval[39], 1);
  EXPECT_EQ(std::count(snap.PerInterval.begin(), snap.PerInterval.end(), 0.0), 38);
  // A slow request that began before the newest bucket counts in the newest one.
  t.Record(Req(AtSecond(99), 200));
  EXPECT_EQ(t.Snapshot().PerInterval[39], 2);
  // Time passes: the counts move towards the oldest end.
  clock.now = AtSecond(103);
  // Snapshot itself moves the buckets on without a new request. From second 101 to 103 is two
  // steps, so index 39 goes to 37 and 38 to 36.
  snap = t.Snapshot();
  EXPECT_EQ(snap.PerInterval[36], 2);
  EXPECT_EQ(snap.PerInterval[37], 2);
  EXPECT_EQ(snap.PerInterval[39], 0);
  // At second 143 the 40 buckets cover seconds 104 to 143, so every earlier count has left.
  clock.now = AtSecond(143);
  snap = t.Snapshot();
  EXPECT_EQ(std::count(snap.PerInterval.begin(), snap.PerInterval.end(), 0.0), 40);
}

TEST(LocalTraffic, CountsErrorsKeepsRecentRequestsAndP95) {
  FakeClock clock;
  LocalTraffic t(clock.fn());
  auto fresh = t.Snapshot();
  EXPECT_FALSE(fresh.EverConnected);
  EXPECT_EQ(fresh.P95, 0ns);
  EXPECT_EQ(fresh.Started, clock.now);
  for (int i = 0; i < 60; ++i) {
    // Every third of 60 requests fails, beginning with the first, which gives 20 errors. The
    // durations run from 1 ms to 60 ms.
    t.Record(Req(clock.now, i % 3 == 0 ? 404 : 200, std::chrono::milliseconds(i + 1), "/p" + std::to_string(i)));
  }
  auto snap = t.Snapshot();
  EXPECT_EQ(snap.Requests, 60);
  EXPECT_EQ(snap.Errors, 20);
  EXPECT_TRUE(snap.EverConnected);
  ASSERT_EQ(snap.Recent.size(), 50u);
  EXPECT_EQ(snap.Recent.front().Path, "/p10");
  EXPECT_EQ(snap.Recent.back().Path, "/p59");
  // ceil(0.95 * 60) - 1 is index 56, thus 57 ms. The durations come from their own ring of 200;
  // the 50 recent requests alone would give 58 ms.
  EXPECT_EQ(snap.P95, 57ms);
  Record(static_cast<LocalTraffic*>(nullptr), Request{});  // absent statistics: nothing
  Record(&t, Req(clock.now, 500));
  EXPECT_EQ(t.Snapshot().Errors, 21);
}

TEST(ReceiverTraffic, ReceivedAndRejectedImports) {
  ReceiverTraffic t;
  t.Record(Exp("a", 100, "/out", 200));
  t.Record(Exp("b", 5000, "", 400, "invalid JSON"));
  t.Record(Exp("c", 20, "/out", 200));
  Record(static_cast<ReceiverTraffic*>(nullptr), Export{});
  auto s = t.Snapshot();
  EXPECT_EQ(s.Received, 2);
  EXPECT_EQ(s.Rejected, 1);
  EXPECT_EQ(s.Bytes, 120) << "a rejected import's bytes do not count";
  ASSERT_EQ(s.Recent.size(), 3u);
  EXPECT_EQ(s.Recent[1].Note, "invalid JSON");
}

TEST(ErrorReason, FirstNonEmptyStringAmongTheKnownMembers) {
  struct Case {
    std::string body, want;
  };
  // The members are tried in the fixed order error, message, detail, whatever their order in the
  // body. A member that is an object, a number or an empty string is passed over, and a body that
  // is no JSON object gives an empty reason.
  const Case cases[] = {
      {R"({"error":"not found"})", "not found"},
      {"  \n{\"message\":\"bad\"}\t", "bad"},
      {R"({"error":{"code":"X","message":"inner"},"message":"outer"})", "outer"},
      {R"({"error":"","detail":"d"})", "d"},
      {R"({"detail":"d","error":"e"})", "e"},
      {R"({"error":42})", ""},
      {R"(["error"])", ""},
      {"plain text failure", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorReason(c.body), c.want) << c.body;
}

// A writer that keeps what reaches it.
struct Sink final : transport::ResponseWriter {
  transport::Headers h;
  // Zero means that no status was sent yet. The first WriteHeader wins, and a Write before it
  // implies 200, so the sink shows which status the client would see.
  int status = 0;
  std::string body;
  bool flushed = false;
  transport::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  lib::Error Write(std::string_view b) override {
    if (status == 0) status = 200;
    body += b;
    return {};
  }
  bool Flush() override {
    flushed = true;
    return true;
  }
  int Status() const override { return status; }
};

TEST(ObserveHTTP, ReportsStatusTimeAndReasonAndPassesEverythingOn) {
  struct Case {
    std::string name;
    transport::Handler handler;
    int status;
    std::string reason;
  };
  // 600 blanks are more than the 512 bytes kept of an error body, so the JSON after them never
  // reaches the reason reader.
  const std::string long_prefix(600, ' ');
  const Case cases[] = {
      {"ok without WriteHeader", [](auto& w, auto&) { (void)w.Write("hi"); }, 200, ""},
      {"json error",
       [](auto& w, auto&) {
         w.WriteHeader(404);
         (void)w.Write(R"({"error":"Not found: /x"})");
       },
       404, "Not found: /x"},
      {"split over writes",
       [](auto& w, auto&) {
         // Neither half is valid JSON alone; the reason is found only if the kept bytes are joined
         // across writes.
         w.WriteHeader(400);
         (void)w.Write(R"({"mess)");
         (void)w.Write(R"(age":"bad input"})");
       },
       400, "bad input"},
      {"plain text 500",
       [](auto& w, auto&) {
         w.WriteHeader(500);
         (void)w.Write("boom");
       },
       500, ""},
      {"reason beyond 512 bytes",
       [long_prefix](auto& w, auto&) {
         w.WriteHeader(400);
         (void)w.Write(long_prefix + R"({"error":"late"})");
       },
       400, ""},
      {"body of a success is not read",
       [](auto& w, auto&) {
         w.WriteHeader(202);
         (void)w.Write(R"({"error":"no"})");
       },
       202, ""},
      {"only the first status counts",
       [](auto& w, auto&) {
         w.WriteHeader(401);
         // The second status must change neither the report nor the sink. The reason stays empty
         // because error is an object here and the body has no message or detail beside it.
         w.WriteHeader(200);
         (void)w.Write(R"({"error":{"code":"KQ","message":"m"}})");
       },
       401, ""},
  };
  for (const auto& c : cases) {
    Served got;
    int calls = 0;
    std::string path;
    // The callback writes to locals by reference, which works because the report is made before h
    // returns. The counter catches a missing or repeated report.
    auto h = ObserveHTTP(c.handler, [&](const transport::Request& r, const Served& s) {
      got = s;
      path = r.path;
      ++calls;
    });
    Sink sink;
    transport::Request req;
    req.path = "/x";
    Time before = Now();
    h(sink, req);
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(path, "/x") << c.name;
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(sink.status, c.status) << c.name;
    EXPECT_EQ(got.Error, c.reason) << c.name;
    EXPECT_GE(got.At, before) << c.name;
    EXPECT_GE(got.Took, 0ns) << c.name;
    EXPECT_FALSE(sink.body.empty()) << "the body reaches the client: " << c.name;
  }
}

TEST(ObserveHTTP, FlushAndStreamsGoThroughTheWrapper) {
  Sink sink;
  // The null callback becomes an empty std::function, so this also shows that the wrapper runs the
  // handler when nobody wants the report.
  auto h = ObserveHTTP(
      [](transport::ResponseWriter& w, const transport::Request&) {
        w.Header().Set("X-Seen", "yes");
        EXPECT_TRUE(w.Flush());
        EXPECT_FALSE(w.StartStream(std::make_shared<transport::StreamRoute>())) << "the sink cannot stream";
      },
      nullptr);
  h(sink, transport::Request{});
  EXPECT_TRUE(sink.flushed);
  EXPECT_EQ(sink.h.Get("X-Seen"), "yes");
}

TEST(Clients, TotalIsTheSum) {
  Clients c{.WS = 2, .SSE = 3, .UDP = 4};
  EXPECT_EQ(c.Total(), 9);
  EXPECT_EQ(kChartSignals[0].key, "hr");
  EXPECT_EQ(kChartSignals[4].unit, "");
}

TEST(Ring, IsSafeForConcurrentWritersAndReaders) {
  Ring<int> r(60);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto v = r.Values();
      ASSERT_LE(v.size(), 60u);
      // The pushed numbers only rise, so a snapshot taken halfway through a push would show up as
      // a value not greater than the one before it.
      for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]) << "oldest first, in push order";
    }
  });
  for (int i = 0; i < 20000; ++i) r.Push(i);
  // The reader loops until stop is set, and it must be joined before the ring and the flag it
  // refers to go out of scope.
  stop = true;
  reader.join();
  EXPECT_EQ(r.Values().back(), 19999);
}

}  // namespace
}  // namespace telemetry
