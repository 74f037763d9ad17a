/*
 * Exercises the status document and the HTTP control endpoints of a mock stream. One test feeds
 * hand-made snapshots straight to StatusDocument; the others use a fixture that puts a Live behind
 * a real WebSocket server on a loopback port and sends it HTTP requests. Those tests check both
 * sides of a request: the answer that came back, and Live's own snapshot, which tells whether a
 * refused request changed the state after all. The server runs on its own thread, so it has to be
 * ready before the first call and joined before the fixture's objects go away.
 */
#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "lib/json.h"
#include "mockstream/live.h"
#include "mockstream/testutil.h"
#include "transport/testing/clients.h"
#include "transport/websocket_server.h"

namespace mockstream {
namespace {

using namespace std::chrono_literals;
namespace tt = ::transport::testing;

// Compares the whole dumped text, so key order, number format and the set of members are all
// pinned at once. Keys come out alphabetically: sse, udp, ws, although the initialiser names WS
// first.
TEST(StatusDocumentTest, KeysOrderAndRounding) {
  telemetry::MockSnapshot s;
  s.Clients = {.WS = 1, .SSE = 2, .UDP = 3};
  s.Events = 1234;
  s.Paused = true;
  s.Phase = "main";
  s.Rate = "10 HZ";
  s.Scenario = "workout";
  s.Scenarios = {"baseline", "workout"};
  s.Vendor = "Garmin";
  struct Case {
    double per_sec;
    std::string shown;
  };
  // The rate is shown with one decimal and halves go away from zero: 2.25 gives 2.3 and -0.25
  // gives -0.3. A whole result loses its fraction, so 1.04 is shown as 1 and 49.96 as 50.
  const std::vector<Case> cases = {{0, "0"}, {2.25, "2.3"}, {0.05, "0.1"}, {1.04, "1"}, {-0.25, "-0.3"}, {49.96, "50"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_sec);
    s.EventsPerSec = c.per_sec;
    EXPECT_EQ(lib::json::Dump(StatusDocument(s)),
              R"({"clients":{"sse":2,"udp":3,"ws":1},"events":1234,"events_per_s":)" + c.shown +
                  R"(,"paused":true,"phase":"main","rate":"10 HZ","scenario":"workout","scenarios":["baseline","workout"],"vendor":"Garmin"})");
  }
}

// The controller mounted under "/control/" of a real WebSocket server, as a run
// mounts it.
class ControlTest : public ::testing::Test {
 protected:
  // Builds the chain from the inside out: registry, generator, ticker, server, Live. The handler
  // is mounted before the serving thread starts, and the wait for Ready keeps a test from
  // connecting before the server listens.
  void SetUp() override {
    // A value inherited from the environment of the test run would loosen the origin rules that
    // the tests below rely on.
    unsetenv("TESSARIN_ALLOW_ALL_ORIGINS");
    auto reg = testing::TestRegistry();
    auto sc = reg->Get("baseline");
    ASSERT_TRUE(sc);
    auto gen = generator::NewGenerator(scenario::NewEngine(*sc), testing::GeneratorConfigFor("whoop"));
    ASSERT_TRUE(gen);
    gen_ = std::move(*gen);
    // 20 milliseconds is the interval of the "50hz" label given to Live below: 1000 / 50 = 20.
    ticker_ = std::make_shared<generator::Ticker>(std::chrono::milliseconds(20));
    port_ = tt::FreeTcpPort();
    server_ = std::make_unique<transport::WebSocketServer>("127.0.0.1", port_);
    // The client count is read through this fixture at call time, so server_ must outlive the last
    // snapshot that live_ takes.
    live_ = std::make_shared<Live>(
        gen_, reg, ticker_, [this] { return telemetry::Clients{.WS = server_->GetClientCount(), .SSE = 0, .UDP = 0}; },
        "baseline", "whoop", "50hz");
    ASSERT_FALSE(server_->Handle("/control/", ControlHandler(live_)));
    serving_ = std::jthread([this](std::stop_token stop) { (void)server_->Start(stop); });
    ASSERT_TRUE(server_->Ready().Wait(5s));
  }
  // The server is stopped and joined first, so no request is still being handled when the ticker
  // stops.
  void TearDown() override {
    serving_.request_stop();
    serving_.join();
    ticker_->Stop();
  }

  tt::HttpResult Call(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
                      std::string body = {}) {
    return tt::Http({.method = method,
                     .url = "http://127.0.0.1:" + std::to_string(port_) + target,
                     .headers = std::move(headers),
                     .body = std::move(body)});
  }

  // An answer that is not JSON becomes a default Value, so an empty parse result is never
  // dereferenced.
  static lib::json::Value Body(const tt::HttpResult& r) {
    auto v = lib::json::Parse(r.body);
    return v ? *v : lib::json::Value();
  }

  int port_ = 0;
  std::shared_ptr<generator::Generator> gen_;
  std::shared_ptr<generator::Ticker> ticker_;
  std::unique_ptr<transport::WebSocketServer> server_;
  std::shared_ptr<Live> live_;
  // Declared last and so destroyed first: the jthread's destructor requests a stop and joins while
  // the server and Live still exist.
  std::jthread serving_;
};

TEST_F(ControlTest, Status) {
  for (const std::string method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    tt::HttpResult r = Call(method, "/control/status");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // An answer to HEAD carries no body, so only its status and content type can be checked.
    if (method == "HEAD") continue;
    ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;
    lib::json::Value v = Body(r);
    EXPECT_EQ(v["scenario"], "baseline");
    EXPECT_EQ(v["rate"], "50hz");
    EXPECT_EQ(v["paused"], false);
    EXPECT_EQ(v["vendor"], "whoop");
    EXPECT_EQ(v["clients"]["ws"], 0);
  }
}

// Each request carries valid arguments, which leaves the method as the one reason for refusal.
TEST_F(ControlTest, ActionsNeedPost) {
  for (const std::string path : {"pause", "resume", "scenario", "rate"}) {
    for (const std::string method : {"GET", "PUT", "DELETE"}) {
      SCOPED_TRACE(method + " " + path);
      tt::HttpResult r = Call(method, "/control/" + path + "?scenario=workout&rate=1hz");
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, "{\"error\":\"use POST\"}\n");
      EXPECT_EQ(r.headers["content-type"], "application/json");
    }
  }
  // "workout" and "1hz" differ from the fixture's start values, so a scenario or rate request that
  // was carried out despite its 405 would show here.
  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_FALSE(s.Paused);
  EXPECT_EQ(s.Scenario, "baseline");
  EXPECT_EQ(s.Rate, "50hz");
}

// The cases share one server and run in order, so each starts from the state the previous ones
// left behind.
TEST_F(ControlTest, Actions) {
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
    // Left empty in the failure cases, which compare the whole body instead.
    std::string key;    // of the status document, on success
    // On success this is dumped JSON, so a string brings its own quotes. On failure the raw
    // literal holds the backslashes too, since the message is compared as it stands inside the
    // JSON answer.
    std::string value;  // its expected value, or the error text on failure
  };
  const std::vector<Case> cases = {
      {"pause", "/control/pause", "", 200, "paused", "true"},
      {"resume", "/control/resume", "", 200, "paused", "false"},
      {"rate in the query", "/control/rate?rate=10hz", "", 200, "rate", "\"10hz\""},
      {"rate kept as sent", "/control/rate?rate=%2010%20HZ", "", 200, "rate", "\" 10 HZ\""},
      {"rate in the body", "/control/rate", R"({"rate":"5hz"})", 200, "rate", "\"5hz\""},
      {"query before body", "/control/rate?rate=4hz", R"({"rate":"3hz"})", 200, "rate", "\"4hz\""},
      {"not a rate", "/control/rate?rate=100ms", "", 400, "", R"(KQ-MOCK-003: \"100ms\" is not a rate.)"},
      {"scenario in the body", "/control/scenario", R"({"scenario":"workout","other":7})", 200, "scenario",
       "\"workout\""},
      {"scenario in the query", "/control/scenario?scenario=focus_session", "", 200, "scenario", "\"focus_session\""},
      {"empty body", "/control/scenario", "", 400, "", R"(KQ-MOCK-NOTFOUND: There is no scenario called \"\".)"},
      {"member not a string", "/control/scenario", R"({"scenario":5})", 400, "",
       R"(KQ-MOCK-NOTFOUND: There is no scenario called \"\".)"},
      {"body not JSON", "/control/scenario", "scenario=workout", 400, "",
       R"(KQ-MOCK-NOTFOUND: There is no scenario called \"\".)"},
      {"unknown scenario", "/control/scenario?scenario=nope", "", 400, "",
       R"(KQ-MOCK-NOTFOUND: There is no scenario called \"nope\".)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::HttpResult r = Call("POST", c.target, {"Content-Type: application/json"}, c.body);
    ASSERT_EQ(r.status, c.status) << r.body << r.error;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    if (c.status == 200) {
      EXPECT_EQ(lib::json::Dump(Body(r)[c.key]), c.value) << "the status document is taken after the action";
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.value + "\"}\n");
    }
  }
  // The last accepted changes were "4hz" and "focus_session"; the refused rate and scenarios came
  // after them and must leave both in place.
  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_EQ(s.Scenario, "focus_session") << "failed actions changed nothing";
  EXPECT_EQ(s.Rate, "4hz");
}

// Checks how the Origin and Host headers decide who may read the status and who may change the
// stream. "Origin: null" is what browsers send for a page without a usable origin, such as a
// sandboxed frame; it may read but not act.
TEST_F(ControlTest, OnlyThisMachinesPagesMayControl) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  // The order matters: the third case pauses the stream again, and each later resume is refused,
  // so the stream must still be paused at the end.
  const std::vector<Case> cases = {
      {"a page of localhost", "POST", "/control/pause", {"Origin: http://localhost:3000"}, 200},
      {"a page of a loopback address", "POST", "/control/resume", {"Origin: http://127.0.0.1:8080"}, 200},
      {"a program, no Origin", "POST", "/control/pause", {}, 200},
      {"another site", "POST", "/control/resume", {"Origin: https://evil.example"}, 403},
      {"another site reading", "GET", "/control/status", {"Origin: https://evil.example"}, 403},
      {"an opaque origin may read", "GET", "/control/status", {"Origin: null"}, 200},
      {"an opaque origin may not steer", "POST", "/control/resume", {"Origin: null"}, 403},
      {"an opaque origin may not switch", "POST", "/control/scenario?scenario=workout", {"Origin: null"}, 403},
      {"a rebound name", "POST", "/control/resume", {"Host: evil.example:" + std::to_string(port_)}, 403},
      {"a loopback name", "POST", "/control/status", {"Host: localhost:" + std::to_string(port_)}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::HttpResult r = Call(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_TRUE(s.Paused) << "no refused request resumed the stream";
  EXPECT_EQ(s.Scenario, "baseline");
}

// The variable is set while the server is already running, so this also pins that it takes effect
// without a restart.
TEST_F(ControlTest, AllowAllOriginsLetsTheOpaqueOriginSteer) {
  setenv("TESSARIN_ALLOW_ALL_ORIGINS", "1", 1);
  tt::HttpResult r = Call("POST", "/control/pause", {"Origin: null"});
  // Cleared right after the call, so the setting does not stay in the process for later tests.
  unsetenv("TESSARIN_ALLOW_ALL_ORIGINS");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(live_->Snapshot().Paused);
}

// The handler gets everything below its prefix, so it has to match whole action names:
// "pause/more" must not count as "pause".
TEST_F(ControlTest, OtherPaths) {
  EXPECT_EQ(Call("GET", "/control/other").status, 404);
  EXPECT_EQ(Call("POST", "/control/").status, 404);
  EXPECT_EQ(Call("POST", "/control/pause/more").status, 404);
  EXPECT_FALSE(live_->Snapshot().Paused);
}

TEST_F(ControlTest, OversizedBodyIsReadOnlyInPart) {
  // The text before the padding is 29 bytes long and the whole body 5031, so a cut at 4096 falls
  // inside the "pad" string and leaves it unterminated. The scenario name before the cut is
  // intact, yet must not be used.
  std::string body = R"({"scenario":"workout","pad":")" + std::string(5000, 'x') + "\"}";
  tt::HttpResult r = Call("POST", "/control/scenario", {"Content-Type: application/json"}, body);
  EXPECT_EQ(r.status, 400) << "the first 4096 bytes are no JSON document";
  EXPECT_EQ(live_->Snapshot().Scenario, "baseline");
}

}  // namespace
}  // namespace mockstream
