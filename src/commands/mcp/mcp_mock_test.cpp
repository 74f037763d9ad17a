/*
 * Calls the mock stream tools through their own argument checks and handlers and reads back the
 * JSON they answer, with FakeRun standing in for the stream. Its flags decide whether a run
 * reports ready, ends by itself, fails or ignores its stop, and they are set before the start call
 * because the run reads them as it goes. The status tool then shows which state the session
 * settled in. The scenario tests start no run; one of them works on files in a temporary working
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "commands/mcp/mcp_testutil.h"
#include "mockstream/errors.h"
#include "mockstream/mock_frame.h"
#include "lib/testutil.h"

namespace mcpcmd {
namespace {

using lib::json::Value;
using testing::Answer;
using testing::Call;
using namespace std::chrono_literals;

// Builds the array that a next or did_you_mean list is compared with; the order of the items
// counts.
Value Strings(std::initializer_list<const char*> items) {
  Value a = Value::array();
  for (const char* s : items) a.push_back(s);
  return a;
}

struct MCPMock : ::testing::Test {
  testing::FakeRun run;
  std::shared_ptr<mcpSession> session = std::make_shared<mcpSession>(run.Fn());
  // Release comes first so that a run told to ignore its stop can still return. The session goes
  // next, while run is alive, because the function from Fn() keeps a pointer to it.
  void TearDown() override {
    run.Release();
    session.reset();
  }
  Value Status() { return Answer(Call(session, "tessarin_mock_status")); }
};

TEST_F(MCPMock, NothingStartedYet) {
  Value none = Status();
  // Comparing the whole dump pins the order of the keys as well, and shows that optional ones such
  // as ended_at, phase and clients are absent rather than empty.
  EXPECT_EQ(lib::json::Dump(none),
            R"({"running":false,"state":"none","scenario":"","vendor":"","rate":"","host":"","port":0,"seed":0,"url":"",)"
            R"("endpoints":{"ws_url":"","sse_url":"","udp_url":"","control_url":""},"started_at":"","events":0,)"
            R"("events_per_s":0,"ever_connected":false,"next":["tessarin_mock_start"]})");
  // Stopping when nothing was started is an ordinary answer, not an error, so a client may call it
  // without asking for the status first.
  Value stop = Answer(Call(session, "tessarin_mock_stop"));
  EXPECT_EQ(stop["state"], "none");
  EXPECT_EQ(stop["was_running"], false);
  EXPECT_TRUE(run.Runs().empty());
}

TEST_F(MCPMock, StartWithDefaultsThenStop) {
  Value started = Answer(Call(session, "tessarin_mock_start"));
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["host"], "127.0.0.1");
  EXPECT_EQ(started["port"], 8787);
  EXPECT_EQ(started["scenario"], "baseline");
  EXPECT_EQ(started["vendor"], "whoop");
  EXPECT_EQ(started["rate"], "50hz");
  // No seed was given, so one is drawn; the bound tells a clock-based seed from zero or a small
  // default.
  EXPECT_GT(started["seed"].get<std::int64_t>(), 1'600'000'000'000'000'000);  // time-based
  EXPECT_EQ(started["url"], "ws://127.0.0.1:8787/zxi");
  EXPECT_EQ(started["next"], Strings({"tessarin_connect_info", "tessarin_mock_status", "tessarin_mock_stop"}));
  EXPECT_FALSE(started.contains("ended_at"));
  ASSERT_EQ(run.Runs().size(), 1u);
  // The seed in the answer must be the one the run received, or a client could not repeat the
  // stream by passing it back.
  EXPECT_EQ(run.Runs()[0].seed, started["seed"].get<std::int64_t>());

  // A different port does not help: a session runs one stream at a time, and the message names the
  // port in use, 8787, not the 9100 asked for.
  Value again = Answer(Call(session, "tessarin_mock_start", R"({"port":9100})"));
  EXPECT_EQ(again["error_code"], "KQ-MOCK-005");
  EXPECT_EQ(again["message"], "A mock stream is already running on port 8787.");
  EXPECT_EQ(again["class"], "usage");

  Value stopped = Answer(Call(session, "tessarin_mock_stop"));
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["was_running"], true);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_TRUE(stopped.contains("ended_at"));
  EXPECT_FALSE(stopped.contains("clients"));
  EXPECT_EQ(stopped["next"], Strings({"tessarin_mock_start"}));
  EXPECT_EQ(Status()["state"], "stopped");

  // A stopped session can start again, and nothing of the first run's port, seed or vendor carries
  // over.
  Value second = Answer(Call(session, "tessarin_mock_start", R"({"seed":42,"port":9100,"vendor":"garmin"})"));
  EXPECT_EQ(second["seed"], 42);
  EXPECT_EQ(second["port"], 9100);
  EXPECT_EQ(second["vendor"], "garmin");
}

TEST_F(MCPMock, TheLiveSnapshotFillsTheStatus) {
  // Set before the start, because FakeRun fills in scenario and rate only where they are empty.
  // The start below passes neither, so workout and 10hz in the status can only come from the live
  // snapshot, not from the run's options.
  telemetry::MockSnapshot& snap = run.live->snapshot;
  snap.Scenario = "workout";
  snap.Rate = "10hz";
  snap.Events = 1234;
  snap.EventsPerSec = 12.25;
  snap.Clients = {.WS = 2, .SSE = 1, .UDP = 0};
  snap.EverConnected = true;
  snap.Phase = "warmup";
  ASSERT_TRUE(Call(session, "tessarin_mock_start", R"({"duration":"unlimited"})"));
  Value s = Status();
  EXPECT_EQ(s["scenario"], "workout");
  EXPECT_EQ(s["rate"], "10hz");
  EXPECT_EQ(s["phase"], "warmup");
  EXPECT_EQ(s["duration"], "unlimited");
  EXPECT_EQ(s["events"], 1234);
  // The rate is rounded to one decimal and the tie goes up: 12.25 becomes 12.3. The dumped text is
  // compared because a longer fraction would show there.
  EXPECT_EQ(lib::json::Dump(s["events_per_s"]), "12.3");
  EXPECT_EQ(s["clients"], Value({{"ws", 2}, {"sse", 1}, {"udp", 0}}));
  EXPECT_EQ(s["ever_connected"], true);
  ASSERT_TRUE(Call(session, "tessarin_mock_stop"));
  Value after = Status();
  // After the stop the current rate drops to zero, while the total of 1234 events is kept from the
  // last snapshot.
  EXPECT_EQ(after["events_per_s"], 0);
  EXPECT_EQ(after["events"], 1234);
}

TEST_F(MCPMock, ArgumentsTheStartRefuses) {
  struct Case {
    const char* args;
    const char* code;
    const char* message;
  };
  // The last row has a trailing space in the name: scenario names are matched exactly, not
  // trimmed.
  const Case cases[] = {
      {R"({"rate":"fast"})", "KQ-MOCK-003", R"("fast" is not a rate.)"},
      {R"({"duration":"0s"})", "KQ-CLI-USAGE", R"("0s" is not a duration: use a value like 30s, 5m or 1h, or unlimited)"},
      {R"({"duration":"-5s"})", "KQ-CLI-USAGE", R"("-5s" is not a duration: use a value like 30s, 5m or 1h, or unlimited)"},
      {R"({"duration":"soon"})", "KQ-CLI-USAGE", R"("soon" is not a duration: use a value like 30s, 5m or 1h, or unlimited)"},
      {R"({"scenario":"baseline "})", "KQ-MOCK-NOTFOUND", R"(There is no scenario called "baseline ".)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Value env = Answer(Call(session, "tessarin_mock_start", c.args));
    EXPECT_EQ(env["error_code"], c.code);
    EXPECT_EQ(env["message"], c.message);
  }
  EXPECT_EQ(Answer(Call(session, "tessarin_mock_start", R"({"rate":"fast"})"))["hint"], "use a frequency like 10hz or 50hz");
  // The refusals happen before the run is called, so no options were recorded and the state is
  // still none.
  EXPECT_TRUE(run.Runs().empty());
  EXPECT_EQ(Status()["state"], "none");
}

TEST_F(MCPMock, ARunThatEndsBeforeItIsReady) {
  // With ready off and end_after_ready on, the fake returns at once without calling the ready
  // callback. The start then has to report the end of the run instead of waiting for its limit.
  run.ready = false;
  run.end_after_ready = true;
  run.error = mockstream::mockStreamError(mockstream::BindError(8787, lib::Err("address already in use")));
  Value busy = Answer(Call(session, "tessarin_mock_start"));
  EXPECT_EQ(busy["error_code"], "KQ-MOCK-004");
  EXPECT_EQ(busy["class"], "transient");
  // A start that failed leaves no stream behind, which is why the next call can start again.
  EXPECT_EQ(Status()["state"], "none");

  // Without an error from the run there is nothing to pass on, so the start supplies its own
  // message.
  run.error = {};
  Value quiet = Answer(Call(session, "tessarin_mock_start"));
  EXPECT_EQ(quiet["message"], "the mock stream stopped before it was ready");
}

TEST_F(MCPMock, ListenersThatNeverBind) {
  // This run neither reports ready nor ends by itself, so only start_limit can end the wait. The
  // shortened limit of 50ms also shows up in the detail text.
  run.ready = false;
  session->mock().start_limit = 50ms;
  Value late = Answer(Call(session, "tessarin_mock_start"));
  EXPECT_EQ(late["error_code"], "KQ-MOCK-006");
  EXPECT_EQ(late["class"], "transient");
  EXPECT_EQ(late["message"], "The mock stream did not start listening in time.");
  EXPECT_EQ(late["detail"], "Its listeners were not bound after 50ms.");
  EXPECT_EQ(Status()["state"], "none");
}

TEST_F(MCPMock, AStreamThatEndsByItself) {
  run.end_after_ready = true;
  ASSERT_TRUE(Call(session, "tessarin_mock_start"));
  Value s;
  // The run ends on its own time, so the status may still say running at first. The loop asks up
  // to 200 times with 5ms between, about a second, and leaves the last answer in s.
  for (int i = 0; i < 200 && (s = Status())["state"] == "running"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s["state"], "finished");
  EXPECT_TRUE(s.contains("ended_at"));
  EXPECT_FALSE(s.contains("clients"));
  Value stop = Answer(Call(session, "tessarin_mock_stop"));
  // A stop that comes after the end changes nothing: the state remains finished and does not turn
  // into stopped.
  EXPECT_EQ(stop["was_running"], false);
  EXPECT_EQ(stop["state"], "finished");
  EXPECT_TRUE(Call(session, "tessarin_mock_start"));
}

TEST_F(MCPMock, ARunThatFailsAfterItWasReady) {
  run.end_after_ready = true;
  run.error = lib::Err("the dispatcher stopped");
  // The run reports ready before it fails, so the start succeeds and the error can only surface in
  // a later status. It is a plain error without a code of its own, hence KQ-UNKNOWN.
  ASSERT_TRUE(Call(session, "tessarin_mock_start"));
  Value s;
  for (int i = 0; i < 200 && (s = Status())["state"] == "running"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["error"]["message"], "the dispatcher stopped");
  EXPECT_EQ(s["error"]["error_code"], "KQ-UNKNOWN");
}

TEST_F(MCPMock, AStopThatTakesTooLong) {
  // The fake now waits for Release alone, so the stop request goes unanswered and the stop tool
  // gives up after its 50ms.
  run.ignore_stop = true;
  session->mock().stop_limit = 50ms;
  ASSERT_TRUE(Call(session, "tessarin_mock_start"));
  Value slow = Answer(Call(session, "tessarin_mock_stop"));
  EXPECT_EQ(slow["error_code"], "KQ-MOCK-007");
  EXPECT_EQ(slow["class"], "transient");
  // The range covers the WebSocket port and the two after it for SSE and UDP: 8787, 8788 and 8789.
  EXPECT_EQ(slow["detail"], "It had not stopped 50ms after tessarin_mock_stop, so ports 8787-8789 may still be bound.");
  Value s = Status();
  // Giving up does not forget the run: it still counts as running, and a new start is refused
  // until it has really ended.
  EXPECT_EQ(s["state"], "stopping");
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["next"], Strings({"tessarin_mock_status"}));
  Value refused = Answer(Call(session, "tessarin_mock_start"));
  EXPECT_EQ(refused["message"], "The last mock stream is still shutting down on port 8787.");

  // Once the run returns, the state must become stopped and not finished, since a stop had been
  // asked for.
  run.Release();
  for (int i = 0; i < 200 && (s = Status())["state"] == "stopping"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s["state"], "stopped");
}

TEST_F(MCPMock, ScenarioTools) {
  Value list = Answer(Call(session, "tessarin_mock_list_scenarios"));
  ASSERT_FALSE(list["items"].empty());
  // Both tool names must give the same answer.
  EXPECT_EQ(list, Answer(Call(session, "tessarin_list_scenarios")));
  EXPECT_TRUE(std::is_sorted(list["items"].begin(), list["items"].end(),
                             [](const Value& a, const Value& b) { return a["name"] < b["name"]; }));

  Value described = Answer(Call(session, "tessarin_mock_describe", R"({"scenario":"baseline"})"));
  EXPECT_EQ(described["name"], "baseline");
  EXPECT_TRUE(described.contains("signals"));

  // A missing scenario is reported by the tool itself, and the error offers as many valid names as
  // the list has items.
  Value missing = Answer(Call(session, "tessarin_mock_describe"));
  EXPECT_EQ(missing["message"], "Name a scenario");
  EXPECT_EQ(missing["valid_values"].size(), list["items"].size());
  Value unknown = Answer(Call(session, "tessarin_mock_describe", R"({"scenario":"basline"})"));
  EXPECT_EQ(unknown["error_code"], "KQ-MOCK-NOTFOUND");
  EXPECT_EQ(unknown["did_you_mean"], Strings({"baseline"}));
}


// The scenario list is kept between calls and built again when a scenario file is
// added, changed or removed; a file changed within the last moments is read afresh.
TEST_F(MCPMock, ScenarioListFollowsItsFiles) {
  lib::testing::TempDir dir;
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.str().c_str()), 0);
  // Restores the working directory on every way out, including an ASSERT that returns early. It is
  // declared after dir and so runs before dir is destroyed.
  struct Back {
    const char* to;
    ~Back() { (void)::chdir(to); }
  } back{here};
  std::filesystem::create_directory("scenarios");
  long tick = 0;
  // Written with a time in the past, as an editor's earlier save would be, unless fresh.
  auto write = [&](const char* name, const std::string& text, bool fresh = false) {
    std::ofstream(std::string("scenarios/") + name, std::ios::trunc) << text;
    if (fresh) return;
    // Each write gets a time one second after the last, starting at 1700000001, so two quick saves
    // never share a timestamp.
    timeval times[2] = {{1'700'000'000 + ++tick, 0}, {1'700'000'000 + tick, 0}};
    ASSERT_EQ(::utimes((std::string("scenarios/") + name).c_str(), times), 0);
  };
  auto description = [&](const char* name) -> std::string {
    Value list = Answer(Call(session, "tessarin_mock_list_scenarios"));
    for (const Value& row : list["items"]) {
      if (row["name"] == name) return row["description"].get<std::string>();
    }
    return "(absent)";
  };
  write("mine.yaml", "name: mine\ndescription: first\n");
  EXPECT_EQ(description("mine"), "first");
  // Asked again with no write between, so that a repeated call is covered and not just the first
  // one.
  EXPECT_EQ(description("mine"), "first");
  write("mine.yaml", "name: mine\ndescription: second\n");
  EXPECT_EQ(description("mine"), "second");
  Value described = Answer(Call(session, "tessarin_mock_describe", R"({"scenario":"mine"})"));
  EXPECT_EQ(described["description"], "second");
  write("more.yml", "name: more\ndescription: added\n");
  EXPECT_EQ(description("more"), "added");
  // A removal leaves no newer file time behind, so looking for a newer timestamp alone would miss
  // it.
  std::filesystem::remove("scenarios/more.yml");
  EXPECT_EQ(description("more"), "(absent)");
  // Same size, and a time the clock may not have moved past yet.
  write("mine.yaml", "name: mine\ndescription: third!\n", true);
  EXPECT_EQ(description("mine"), "third!");
  // The texts third! and fourth are both six characters long and are written moments apart by the
  // real clock, so neither size nor time has to differ.
  write("mine.yaml", "name: mine\ndescription: fourth\n", true);
  EXPECT_EQ(description("mine"), "fourth");
  // A broken file fails the call, and a mended one answers again.
  write("mine.yaml", "name: [\n");
  Value broken = Answer(Call(session, "tessarin_mock_list_scenarios"));
  EXPECT_TRUE(broken.contains("error_code")) << lib::json::Dump(broken);
  write("mine.yaml", "name: mine\ndescription: mended\n");
  EXPECT_EQ(description("mine"), "mended");
}

}  // namespace
}  // namespace mcpcmd
