/*
 * Runs whole mock streams against real sockets on the loopback address and checks what clients,
 * reporter, recording file and ports show. Some tests start the run on a second thread, wait until
 * the reporter has seen it become ready, talk to it as a client and then stop it or let it end.
 * Others call Run directly on the test's thread, where the run ends by its duration or by an
 * error. Both ways take their options and dependencies from the fixture, which picks the ports and
 * a scratch directory. Two table tests at the end cover the host and duration checks without a
 * run.
 */
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/json.h"
#include "mockstream/mockstream.h"
#include "mockstream/testutil.h"
#include "transport/listener.h"
#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"

namespace mockstream {
namespace {

using namespace std::chrono_literals;
namespace tt = ::transport::testing;

// Text that does not parse gives a default-constructed Value and no error, so a test notices bad
// JSON only through its own checks on the content.
lib::json::Value ParseJSON(const std::string& text) {
  auto v = lib::json::Parse(text);
  return v ? *v : lib::json::Value();
}

// Holds one background run at a time, together with everything that run refers to. Options and
// dependencies have to be changed before Start, because the run's thread reads them from there on.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base of three neighbouring ports: WebSocket on port_, SSE on port_ + 1, UDP on port_ +
    // 2. Zero has to be ruled out, since WithDefaults would turn it into the fixed port 8787.
    port_ = testing::FreeStreamPorts();
    ASSERT_NE(port_, 0);
    deps_.load_scenarios = [] { return lib::Result<std::shared_ptr<scenario::Registry>>(testing::TestRegistry()); };
    deps_.ready_timeout = 5s;
    opts_.host = "127.0.0.1";
    opts_.port = port_;
    // A tick every 5 ms, so payloads come quickly and the tests stay short.
    opts_.rate = "200hz";
    // Any value but zero is kept; zero would be replaced by the current time and differ from run
    // to run.
    opts_.seed = 7;
    // Process id and test name keep test processes running side by side out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("mockstream-run-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Comes before the directory is removed, because a test that left early on a failed assertion
    // may still have a run going, with a recording open in there.
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // Runs the stream on a thread of its own.
  void Start() {
    // The async policy forces a real thread; a deferred call would not begin until get(). The
    // callback writes info_ on that thread before the run reports Ready, so a test may read info_
    // once WaitReady has returned.
    result_ = std::async(std::launch::async, [this] {
      return mockstream::Run(stop_.get_token(), opts_, &reporter_, [this](const MockInfo& info) { info_ = info; }, deps_);
    });
  }
  lib::Error Stop() {
    // get() leaves the future invalid, so a second call, such as the one in TearDown after a test
    // stopped the run itself, does nothing and returns no error.
    if (!result_.valid()) return {};
    stop_.request_stop();
    // The time limit turns a hang into a test failure. The future stays valid in that case, so
    // TearDown waits for the run once more.
    if (result_.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      return lib::Err("hung");
    }
    return result_.get();
  }
  // Waits for the run to end by itself.
  lib::Error Finish(std::chrono::seconds limit = 15s) {
    // Needs a preceding Start whose result was not fetched yet: waiting on an invalid future is
    // undefined. If the limit passes, Stop ends the run so that it does not linger.
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end by itself";
      return Stop();
    }
    return result_.get();
  }

  // The probe has to match the protocol: TCP and UDP ports are separate, so a TCP probe of port_ +
  // 2 would not notice a UDP server still bound there.
  bool AllPortsFree() {
    return testing::PortFree(port_, SOCK_STREAM) && testing::PortFree(port_ + 1, SOCK_STREAM) &&
           testing::PortFree(port_ + 2, SOCK_DGRAM);
  }

  int port_ = 0;
  Options opts_;
  Deps deps_;
  testing::RecordingReporter reporter_;
  MockInfo info_;
  // A stop request cannot be taken back, so a fixture is good for one background run. Tests that
  // do several runs pass an empty token instead.
  std::stop_source stop_;
  // Declared after the options, dependencies, reporter and stop source, hence destroyed before
  // them. The destructor of a future from std::async waits for its thread, so the run cannot
  // outlive what it refers to.
  std::future<lib::Error> result_;
  std::filesystem::path dir_;
};

TEST_F(RunnerTest, EveryClientKindReceivesPayloads) {
  Start();
  ASSERT_TRUE(reporter_.WaitReady());
  ReadyEvent ready = reporter_.FirstReady();
  EXPECT_EQ(ready.ws_url, fmt::format("ws://127.0.0.1:{}/zxi", port_));
  EXPECT_EQ(ready.sse_url, fmt::format("http://127.0.0.1:{}/zxi/sse", port_ + 1));
  EXPECT_EQ(ready.udp_url, fmt::format("udp://127.0.0.1:{}", port_ + 2));
  EXPECT_EQ(ready.dashboard_url, "");
  EXPECT_EQ(info_.WebSocketURL, ready.ws_url) << "the ready callback ran before Ready";
  ASSERT_NE(info_.Live, nullptr);

  auto ws = tt::WsClient::Connect(port_, "/zxi");
  ASSERT_NE(ws, nullptr);
  std::optional<std::string> msg = ws->Read();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(ParseJSON(*msg).contains("recovery")) << *msg;

  tt::UdpPeer udp;
  // A UDP client has no connection; the server learns its address from a datagram it sends, and
  // only then can payloads go back to it.
  ASSERT_TRUE(udp.SendTo(port_ + 2, "subscribe"));
  std::optional<std::string> datagram = udp.Receive(5000ms);
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(ParseJSON(*datagram).contains("recovery")) << *datagram;

  tt::HttpCall sse_call;
  sse_call.url = ready.sse_url;
  // The stream does not end by itself, so the call has to break off after a few events to return.
  sse_call.stop_after_events = 2;
  tt::HttpResult sse = tt::Http(sse_call);
  EXPECT_EQ(sse.status, 200) << sse.error;
  EXPECT_EQ(sse.headers["content-type"], "text/event-stream");
  ASSERT_TRUE(sse.body.starts_with("data: {")) << sse.body;
  // Skips the six characters of "data: " and stops at the line end. For a body starting with data:
  // {"a":1} the newline is at 13, so 13 - 6 = 7 characters are parsed.
  EXPECT_TRUE(ParseJSON(sse.body.substr(6, sse.body.find('\n') - 6)).contains("recovery"));

  tt::HttpResult status = tt::Get(fmt::format("http://127.0.0.1:{}/control/status", port_));
  ASSERT_EQ(status.status, 200) << status.error;
  lib::json::Value doc = ParseJSON(status.body);
  // The WebSocket and UDP clients are still in scope here, while the SSE call has already
  // returned.
  EXPECT_EQ(doc["clients"]["ws"], 1);
  EXPECT_EQ(doc["clients"]["udp"], 1);
  EXPECT_EQ(doc["scenario"], "baseline");
  EXPECT_EQ(doc["rate"], "200hz");

  // An Error is true when it holds one, so this asserts success: a run cancelled by its caller
  // counts as a normal end.
  ASSERT_FALSE(Stop());
  ASSERT_EQ(reporter_.done.size(), 1u);
  const DoneEvent& done = reporter_.done[0];
  EXPECT_TRUE(done.interrupted);
  EXPECT_FALSE(done.before_ready);
  EXPECT_GT(done.events, 0);
  EXPECT_EQ(done.scenario, "baseline");
  EXPECT_EQ(reporter_.order, (std::vector<std::string>{"started", "ready", "streaming", "done"}));
  EXPECT_TRUE(ws->WaitClosed()) << "the stream's clients are disconnected when it ends";
  EXPECT_TRUE(AllPortsFree()) << "every server is shut down when the run returns";
  // info_ shares ownership of the live view, which therefore outlives the run that created it.
  EXPECT_GT(info_.Live->Snapshot().Events, 0) << "the live view stays readable after the run";
}

TEST_F(RunnerTest, StartedEventCarriesTheResolvedOptions) {
  // Only the port is set; the other values expected below come from WithDefaults, not from the
  // fixture's options.
  Options bare;
  bare.port = port_;
  opts_ = bare;
  Start();
  ASSERT_TRUE(reporter_.WaitReady());
  ASSERT_FALSE(Stop());
  ASSERT_EQ(reporter_.started.size(), 1u);
  const StartedEvent& s = reporter_.started[0];
  EXPECT_EQ(s.scenario, "baseline");
  EXPECT_EQ(s.vendor, "whoop");
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, port_);
  EXPECT_EQ(s.rate, "50hz");
  EXPECT_EQ(s.duration, "");
  // The bound is 1.6 billion seconds after 1970, in September 2020, so a seed taken from the clock
  // in nanoseconds lies above it.
  EXPECT_GT(s.seed, 1'600'000'000'000'000'000) << "no seed: the time in nanoseconds";
  EXPECT_TRUE(reporter_.warnings.empty());
}

TEST_F(RunnerTest, FiniteRunRecordsEveryForwardedPayload) {
  struct Case {
    std::string vendor;
    std::string shape_key;
  };
  // The vendor is matched with regard to case: "Garmin" is not "garmin" and gets payloads of the
  // same shape as "whoop".
  const std::vector<Case> cases = {{"whoop", "recovery"}, {"garmin", "dailies"}, {"Garmin", "recovery"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    testing::RecordingReporter reporter;
    Options o = opts_;
    o.duration = "500ms";
    o.vendor = c.vendor;
    o.out = (dir_ / (c.vendor + ".ndjson")).string();
    // An empty token can never be stopped, so only the 500 ms duration can end this run, and
    // interrupted must be false.
    ASSERT_FALSE(mockstream::Run({}, o, &reporter, nullptr, deps_));
    ASSERT_EQ(reporter.done.size(), 1u);
    const DoneEvent& done = reporter.done[0];
    EXPECT_FALSE(done.interrupted) << "the scenario ended the run";
    EXPECT_EQ(done.vendor, c.vendor) << "reported as given";
    // The scenario's clock starts as the run is wired, a moment before the elapsed
    // time does, so the run may end a fraction of a millisecond short of 500 ms.
    EXPECT_GE(done.elapsed, 490ms);
    EXPECT_LT(done.elapsed, 5s);
    std::vector<std::string> lines = testing::ReadLines(o.out);
    EXPECT_GE(done.events, 3);
    // Holds because Run drains the queues and joins the recording task before it closes the file
    // and reads the count.
    EXPECT_EQ(static_cast<std::int64_t>(lines.size()), done.events) << "the file holds every payload counted";
    for (const std::string& line : lines) {
      lib::json::Value v = ParseJSON(line);
      ASSERT_TRUE(v.contains(c.shape_key)) << line;
    }
  }
}

TEST_F(RunnerTest, StopWhileStarting) {
  // With the stop already requested, the link to the caller's token fires as soon as Run sets it
  // up. The run then leaves after WaitReady and reports Done with before_ready set.
  stop_.request_stop();
  Start();
  ASSERT_FALSE(Finish());
  ASSERT_EQ(reporter_.done.size(), 1u);
  EXPECT_TRUE(reporter_.done[0].before_ready);
  EXPECT_TRUE(reporter_.done[0].interrupted);
  EXPECT_EQ(reporter_.done[0].events, 0);
  EXPECT_TRUE(reporter_.ready.empty());
  EXPECT_EQ(info_.Live, nullptr) << "the ready callback never ran";
}

TEST_F(RunnerTest, PortInUse) {
  struct Case {
    std::string name;
    int offset;
    int type;
  };
  const std::vector<Case> cases = {
      {"WebSocket", 0, SOCK_STREAM}, {"SSE", 1, SOCK_STREAM}, {"UDP", 2, SOCK_DGRAM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_ + c.offset));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A bound UDP socket already occupies its port; only the TCP cases need to listen as well.
    if (c.type == SOCK_STREAM) ::listen(fd, 1);
    testing::RecordingReporter reporter;
    lib::Error err = mockstream::Run({}, opts_, &reporter, nullptr, deps_);
    ::close(fd);
    const CodedError* coded = err.As<CodedError>();
    ASSERT_NE(coded, nullptr) << err.Message();
    EXPECT_EQ(coded->code, "KQ-MOCK-004");
    // The same text is expected in all three cases, because the message is built from the base
    // port and not from the port that failed.
    EXPECT_EQ(coded->title, fmt::format("Can't start the mock stream: port {}, {} or {} is already in use.", port_,
                                        port_ + 1, port_ + 2));
    EXPECT_TRUE(reporter.ready.empty());
    EXPECT_TRUE(reporter.done.empty());
    EXPECT_TRUE(AllPortsFree()) << "the servers that did start are shut down";
  }
}

TEST_F(RunnerTest, WiringFailures) {
  struct Case {
    std::string name;
    std::function<void(Options&, Deps&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown scenario", [](Options& o, Deps&) { o.scenario = "nope"; },
       "KQ-MOCK-NOTFOUND: There is no scenario called \"nope\"."},
      {"the caller's unknown-scenario error",
       [](Options& o, Deps& d) {
         o.scenario = "nope";
         // When set, this hook supplies the whole error in place of the built-in one. It is given
         // the loaded registry, here with six scenarios.
         d.unknown_scenario = [](const std::string& name, const scenario::Registry& reg) {
           return lib::Err(fmt::format("{} not among {}", name, reg.List().size()));
         };
       },
       "nope not among 6"},
      {"bad rate", [](Options& o, Deps&) { o.rate = "fast"; },
       "invalid rate: rate \"fast\" must be in the form <number>hz (e.g. 50hz)"},
      {"bad duration", [](Options& o, Deps&) { o.duration = "soon"; },
       "invalid duration: time: invalid duration \"soon\""},
      {"negative duration", [](Options& o, Deps&) { o.duration = "-5s"; },
       "invalid duration: duration \"-5s\" is negative"},
      {"scenarios do not load",
       [](Options&, Deps& d) {
         d.load_scenarios = [] { return lib::Result<std::shared_ptr<scenario::Registry>>(lib::Fail(lib::Err("boom"))); };
       },
       "failed to load scenarios: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = opts_;
    // Fresh copies, so that a change made by one case does not reach the next.
    Deps d = deps_;
    c.change(o, d);
    testing::RecordingReporter reporter;
    lib::Error err = mockstream::Run({}, o, &reporter, nullptr, d);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(reporter.order.empty()) << "nothing is reported before the wiring succeeded";
  }
}

TEST_F(RunnerTest, RecordingThatCannotBeCreatedFailsAfterReady) {
  // The directory "missing" is never created, so opening the file fails. The recorder is made only
  // after Ready was reported, which is why one ready event but no done event is expected.
  opts_.out = (dir_ / "missing" / "out.ndjson").string();
  lib::Error err = mockstream::Run({}, opts_, &reporter_, nullptr, deps_);
  EXPECT_TRUE(err.Message().starts_with(fmt::format("failed to create recorder for --out \"{}\": failed to create "
                                                    "recording file: ",
                                                    opts_.out)))
      << err.Message();
  EXPECT_EQ(reporter_.ready.size(), 1u);
  EXPECT_TRUE(reporter_.done.empty());
  EXPECT_TRUE(AllPortsFree());
}

TEST_F(RunnerTest, SwitchingToAFiniteScenarioEndsTheRun) {
  Start();
  ASSERT_TRUE(reporter_.WaitReady());
  // The run began without a duration override, so the switch is what brings it to an end; no stop
  // is requested.
  ASSERT_FALSE(info_.Live->SetScenario("short"));
  ASSERT_FALSE(Finish());
  ASSERT_EQ(reporter_.done.size(), 1u);
  EXPECT_FALSE(reporter_.done[0].interrupted);
  EXPECT_EQ(reporter_.done[0].scenario, "baseline") << "the scenario the run started with";
}

TEST_F(RunnerTest, PauseHoldsTheStream) {
  Start();
  ASSERT_TRUE(reporter_.WaitReady());
  auto ws = tt::WsClient::Connect(port_, "/zxi");
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->Read()) << "payloads flow";

  tt::HttpCall pause;
  pause.method = "POST";
  pause.url = fmt::format("http://127.0.0.1:{}/control/pause", port_);
  tt::HttpResult paused = tt::Http(pause);
  ASSERT_EQ(paused.status, 200);
  std::this_thread::sleep_for(200ms);  // what was under way arrives
  // Reads off payloads that were sent before the pause took hold, until 50 ms pass without one.
  // Otherwise a leftover would look like a payload sent while paused.
  while (ws->Read(50ms)) {
  }
  const std::int64_t events = info_.Live->Snapshot().Events;
  // 400 ms would cover about 80 ticks at 200hz, so silence this long is no chance gap.
  EXPECT_FALSE(ws->Read(400ms)) << "no payload while paused";
  EXPECT_EQ(info_.Live->Snapshot().Events, events) << "no sample while paused";

  info_.Live->Resume();
  EXPECT_TRUE(ws->Read()) << "payloads flow again";
  EXPECT_GT(info_.Live->Snapshot().Events, events);
}

TEST_F(RunnerTest, Dashboard) {
  const int web_port = testing::FreeStreamPorts();
  opts_.web = true;
  opts_.web_port = web_port;
  std::promise<std::string> opened;
  std::atomic<bool> browser_stopped{false};
  // Stands in for the browser and blocks until the run's token is stopped. The flag is set only on
  // its way out, so finding it true after Stop shows that the run joined this task.
  deps_.open_browser = [&](const std::string& url, std::stop_token stop) {
    opened.set_value(url);
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    browser_stopped = true;
  };
  Start();
  ASSERT_TRUE(reporter_.WaitReady());
  const std::string url = fmt::format("http://127.0.0.1:{}", web_port);
  EXPECT_EQ(reporter_.FirstReady().dashboard_url, url);
  EXPECT_EQ(info_.DashboardURL, url);
  auto opened_url = opened.get_future();
  ASSERT_EQ(opened_url.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(opened_url.get(), url);

  tt::HttpResult page = tt::Get(url + "/");
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find(fmt::format("ws://127.0.0.1:{}/ws", web_port)), std::string::npos)
      << "the page connects to the relay";

  auto relay = tt::WsClient::Connect(web_port, "/ws");
  ASSERT_NE(relay, nullptr);
  bool metrics = false;
  // The first envelopes may be built before a sample has reached the live view and then lack
  // metrics, so up to 200 are read until one has them.
  for (int i = 0; i < 200 && !metrics; ++i) {
    std::optional<std::string> msg = relay->Read();
    ASSERT_TRUE(msg);
    lib::json::Value v = ParseJSON(*msg);
    ASSERT_EQ(v["source"], "wear") << *msg;
    ASSERT_TRUE(v["payload"].is_object()) << "the payload is embedded as JSON";
    ASSERT_TRUE(v["ts"].is_string());
    if (v.contains("metrics")) {
      metrics = true;
      EXPECT_TRUE(v["metrics"]["hr"].is_number()) << *msg;
    }
  }
  EXPECT_TRUE(metrics) << "envelopes carry the live values once samples arrived";

  ASSERT_FALSE(Stop());
  EXPECT_TRUE(browser_stopped) << "the run waits for the browser task";
  EXPECT_TRUE(relay->WaitClosed()) << "the relay's pages are disconnected when the dashboard stops";
  EXPECT_TRUE(testing::PortFree(web_port, SOCK_STREAM));
}

TEST_F(RunnerTest, DashboardPortInUse) {
  // Port 0 lets the system choose a free port. The listener stays open for the whole test, which
  // keeps that port taken while the run tries to bind it.
  auto held = transport::Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(held);
  opts_.web = true;
  opts_.web_port = held->Port();
  lib::Error err = mockstream::Run({}, opts_, &reporter_, nullptr, deps_);
  EXPECT_EQ(err.Message(),
            fmt::format("KQ-MOCK-004: Can't start the web dashboard: port {} is already in use.", held->Port()));
  EXPECT_TRUE(reporter_.ready.empty());
  // The three stream servers were started before the dashboard port was tried, so they have to be
  // shut down on this error path too.
  EXPECT_TRUE(AllPortsFree());
}

TEST(LoopbackHostTest, Hosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // The whole 127.x.x.x range counts, and "localhost" is compared as a full string without regard
  // to case. The unspecified addresses do not count, as they listen on every interface.
  const std::vector<Case> cases = {{"localhost", true},  {"LocalHost", true},   {"127.0.0.1", true},
                                   {"127.8.9.10", true}, {"::1", true},         {"0.0.0.0", false},
                                   {"::", false},        {"192.168.1.5", false}, {"example.com", false},
                                   {"localhost.example.com", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

TEST(CheckDurationTest, Texts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // "0" is the one number accepted without a unit here. "-1s" parses but is refused for its sign,
  // and "unlimited" has to be in lower case.
  const std::vector<Case> cases = {{"", true},      {"unlimited", true}, {"10s", true},    {"1h30m", true},
                                   {"0", true},     {"1.5h", true},      {"soon", false},  {"10", false},
                                   {"-1s", false},  {"Unlimited", false}, {"5 m", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckDuration(c.text).ok(), c.ok) << CheckDuration(c.text).Message();
  }
}

}  // namespace
}  // namespace mockstream
