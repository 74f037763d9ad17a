/*
 * Checks the mock stream's reporter in both output forms, the turning of its coded errors into CLI
 * errors, and the opening of a browser. The tests work by swapping process-wide state, namely the
 * event emitter, the current UI, the search-path lookup and the process spawner, through objects
 * that undo the swap in their destructors. Such an object has to exist before the code under test
 * runs, and the reporter in particular picks its form when it is created. Output lands in memory,
 * and the assertions read it from there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cli/errors.h"
#include "cli/events.h"
#include "commands/mock/mock_start.h"
#include "lib/json.h"
#include "mockstream/mock_frame.h"
#include "proc/proc.h"
#include "ui/doc_testutil.h"
#include "ui/global.h"

namespace mockcmd {
using namespace cli;
namespace {

using ui::testing::MemoryUI;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Installs an emitter writing to memory for the life of the object.
struct MemoryEmitter {
  // The emitter writes into this member. The destructor body removes the emitter before members
  // are destroyed, so it never writes to a dead buffer.
  lib::StringWriter out;
  MemoryEmitter() {
    // The fixed clock makes the timestamp exact: 1797620000250 ms after the epoch is
    // 2026-12-18T18:53:20.250Z, the ts expected in EventStream.
    SetEmitter(std::make_unique<EventEmitter>(out, "tessarin mock start",
                                              [] { return std::chrono::system_clock::time_point(1797620000250ms); }));
  }
  // Leaves no emitter installed instead of putting an earlier one back. The text tests need this,
  // since a reporter created while an emitter is set would send events.
  ~MemoryEmitter() { SetEmitter(nullptr); }
  std::vector<lib::json::Value> Lines() const {
    std::vector<lib::json::Value> lines;
    std::string_view rest = out.str();
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      auto v = lib::json::Parse(rest.substr(0, nl));
      // A line that does not parse still takes a place as a default value, so the count and the
      // indexes keep matching the raw output.
      lines.push_back(v ? *v : lib::json::Value());
      // A final newline adds no empty entry: "a\nb\n" gives two lines. Without one, find returns
      // npos and the loop ends after the last piece.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return lines;
  }
};

// A ready event without a dashboard or a recording. Tests that need another value change their own
// copy.
mockstream::ReadyEvent SampleReady() {
  return {.scenario = "baseline",
          .vendor = "whoop",
          .rate = "50hz",
          .duration = "",
          .host = "127.0.0.1",
          .port = 8787,
          .ws_url = "ws://127.0.0.1:8787/zxi",
          .sse_url = "http://127.0.0.1:8788/zxi/sse",
          .udp_url = "udp://127.0.0.1:8789",
          .dashboard_url = "",
          .out = ""};
}

TEST(MockStartReporter, EventStream) {
  MemoryUI ui;
  MemoryEmitter em;
  lib::StringWriter doc;
  auto r = newMockStartReporter(&doc);
  r->Started({.scenario = "baseline", .vendor = "whoop", .host = "127.0.0.1", .port = 8787, .rate = "50hz", .seed = 42,
              .duration = ""});
  r->Warning("open to the network");
  r->Ready(SampleReady());
  // With an emitter set the reporter returns at once, so this callback is not called and 3 appears
  // nowhere.
  r->Streaming({}, [] { return std::int64_t{3}; });
  r->Done({.scenario = "baseline", .vendor = "whoop", .events = 12, .elapsed = 2'345'678'901ns, .interrupted = true});

  EXPECT_EQ(doc.str(), "") << "no document beside the events";
  EXPECT_THAT(ui.err.str(), HasSubstr("open to the network")) << "warnings go to standard error";
  std::vector<lib::json::Value> lines = em.Lines();
  // Five calls give three lines: the warning goes to standard error and Streaming emits nothing.
  ASSERT_EQ(lines.size(), 3u) << em.out.str();
  EXPECT_EQ(lib::json::Dump(lines[0]),
            R"({"event":"started","ts":"2026-12-18T18:53:20.250Z","command":"tessarin mock start","duration":"","host":"127.0.0.1","port":8787,"rate":"50hz","scenario":"baseline","seed":42,"vendor":"whoop"})");
  EXPECT_EQ(lines[1]["event"], "ready");
  EXPECT_EQ(lines[1]["url"], "ws://127.0.0.1:8787/zxi");
  EXPECT_EQ(lines[1]["ws_url"], "ws://127.0.0.1:8787/zxi");
  EXPECT_EQ(lines[1]["sse_url"], "http://127.0.0.1:8788/zxi/sse");
  EXPECT_EQ(lines[1]["udp_url"], "udp://127.0.0.1:8789");
  EXPECT_FALSE(lines[1].contains("dashboard_url")) << "only when a dashboard runs";
  EXPECT_EQ(lines[2]["event"], "done");
  EXPECT_EQ(lines[2]["ok"], true);
  EXPECT_EQ(lines[2]["events"], 12);
  // 2,345,678,901 ns is cut to whole milliseconds; rounding would give 2346.
  EXPECT_EQ(lines[2]["duration_ms"], 2345);
  EXPECT_EQ(lines[2]["interrupted"], true);
}

TEST(MockStartReporter, ReadyWithDashboard) {
  MemoryEmitter em;
  // A null writer will do here, because with an emitter set Ready returns before it reaches the
  // writer.
  auto r = newMockStartReporter(nullptr);
  mockstream::ReadyEvent e = SampleReady();
  e.dashboard_url = "http://127.0.0.1:8790";
  r->Ready(e);
  std::vector<lib::json::Value> lines = em.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["dashboard_url"], "http://127.0.0.1:8790");
}

TEST(MockStartReporter, StoppedWhileStartingEmitsDoneOnly) {
  MemoryEmitter em;
  auto r = newMockStartReporter(nullptr);
  // before_ready silences only the text form, so exactly one event is expected here, with no
  // started or ready before it.
  r->Done({.scenario = "baseline", .vendor = "whoop", .events = 0, .elapsed = 5ms, .interrupted = true,
           .before_ready = true});
  std::vector<lib::json::Value> lines = em.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "done");
  EXPECT_EQ(lines[0]["events"], 0);
  EXPECT_EQ(lines[0]["interrupted"], true);
}

TEST(MockStartReporter, TextDocuments) {
  MemoryUI ui;
  lib::StringWriter doc;
  auto r = newMockStartReporter(&doc);
  // In text form Started writes nothing, since the addresses are shown only once Ready reports
  // them.
  r->Started({.scenario = "baseline", .vendor = "whoop", .host = "127.0.0.1", .port = 8787, .rate = "50hz", .seed = 1,
              .duration = ""});
  EXPECT_EQ(doc.str(), "") << "the start document waits for the listeners";
  r->Ready(SampleReady());
  EXPECT_THAT(doc.str(), HasSubstr("Streaming baseline"));
  EXPECT_THAT(doc.str(), HasSubstr("ws://127.0.0.1:8787/zxi"));
  EXPECT_THAT(doc.str(), HasSubstr("udp://127.0.0.1:8789"));

  std::stop_source run;
  r->Streaming(run.get_token(), [] { return std::int64_t{2}; });
  // Leaves time for the client count of 2 to be sampled before the run is stopped.
  std::this_thread::sleep_for(50ms);
  run.request_stop();
  // Removes the start document, so the checks below see only what Done writes.
  doc.clear();
  r->Done({.scenario = "baseline", .vendor = "whoop", .events = 1234, .elapsed = 61s, .interrupted = true});
  EXPECT_THAT(doc.str(), HasSubstr("Stopped after 1m1s"));
  // Covers the digit grouping of 1234 and the peak taken from the callback given to Streaming.
  EXPECT_THAT(doc.str(), HasSubstr("1,234 events · 2 clients")) << "the peak client count";
  EXPECT_EQ(ui.out.str(), "") << "documents go to the command's writer";
}

TEST(MockStartReporter, TextStoppedWhileStartingPrintsNothing) {
  MemoryUI ui;
  lib::StringWriter doc;
  auto r = newMockStartReporter(&doc);
  r->Done({.scenario = "baseline", .vendor = "whoop", .events = 0, .elapsed = 5ms, .interrupted = true,
           .before_ready = true});
  // Same call as in the event test above, but without an emitter before_ready leaves the document
  // empty.
  EXPECT_EQ(doc.str(), "");
}

// Each case runs one error through mockStreamError. The message must survive in every case; the
// exit code depends on the kind of error, here 5 for a busy port, 4 for an unknown scenario and 1
// for the rest.
TEST(MockStreamError, CodedErrorsBecomeTheFramesOwn) {
  struct Case {
    std::string name;
    lib::Error err;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"port in use", mockstream::BindError(8787, lib::Err("bind: address already in use")), 5},
      {"dashboard port in use", mockstream::DashboardPortInUse(8790, lib::Err("bind: address already in use")), 5},
      {"not a rate", mockstream::NotARate("fast", lib::Err("x")), 1},
      {"no such scenario", mockstream::ScenarioNotFound("nope"), 4},
      {"plain failure", lib::Err("mock stream did not start listening within 10s"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error got = mockstream::mockStreamError(c.err);
    EXPECT_EQ(got.Message(), c.err.Message());
    EXPECT_EQ(ExitCodeFor(got), c.exit_code);
    const auto* coded = c.err.As<mockstream::CodedError>();
    if (coded == nullptr) {
      // Compares the pointers: an error without a code has to come back as the same object, not as
      // a copy with equal text.
      EXPECT_EQ(got.get(), c.err.get()) << "left as it is";
      continue;
    }
    const CLIError* cli = got.As<CLIError>();
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->Detail, coded->detail);
    EXPECT_EQ(cli->Hint, coded->hint);
    EXPECT_EQ(cli->cause.get(), coded->cause.get());
  }
  lib::json::Value env = errorEnvelope(mockstream::mockStreamError(mockstream::BindError(8787, lib::Err("address already in use"))));
  EXPECT_EQ(env["error_code"], "KQ-MOCK-004");
  EXPECT_EQ(env["class"], "transient");
  // The suggested port is ten above the busy one: 8787 gives 8797.
  EXPECT_EQ(env["fix"]["command"], "tessarin mock start --port 8797");
}

// Replaces the search-path lookup and the spawner for the life of the object.
struct FakeDesktop {
  // Member initializers run before the constructor body, so these two hold the earlier functions
  // by the time the body replaces them.
  proc::LookPathFunc saved_lookup = proc::PathLookup();
  proc::SpawnFunc saved_spawn = proc::Spawner();
  // Guards the list while the fake spawner adds to it, as openBrowser may run on another thread,
  // as it does in StoppedRunOpensNothing.
  std::mutex mu;
  std::vector<proc::Child> spawned;
  FakeDesktop(bool has_opener, bool spawn_fails = false) {
    proc::PathLookup() = [has_opener](std::string_view name) -> std::optional<std::string> {
      if (!has_opener) return std::nullopt;
      return "/usr/bin/" + std::string(name);
    };
    // Captures this, so the object must stay where it is while installed. The attempt is recorded
    // before the failure is returned, so failed starts are listed too.
    proc::Spawner() = [this, spawn_fails](const proc::Child& c) -> lib::Result<pid_t> {
      std::lock_guard lock(mu);
      spawned.push_back(c);
      if (spawn_fails) return lib::Fail(lib::Err("fork/exec /usr/bin/xdg-open: permission denied"));
      return pid_t{4242};
    };
  }
  ~FakeDesktop() {
    proc::PathLookup() = saved_lookup;
    proc::Spawner() = saved_spawn;
  }
};

TEST(OpenBrowser, StartsTheOpenerAfterAMoment) {
  if (proc::desktopSideEffectsOff()) GTEST_SKIP() << "built without desktop side effects";
  MemoryUI ui;
  FakeDesktop desk(true);
  auto start = std::chrono::steady_clock::now();
  proc::openBrowser("http://127.0.0.1:8790", {});
  // An empty stop token can never be stopped, so the call has to sit out its whole delay of at
  // least 500 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(desk.spawned.empty());
  EXPECT_EQ(desk.spawned[0].path, "/usr/bin/xdg-open");
  // The first argument is the bare program name, while path holds the full path that the lookup
  // returned.
  EXPECT_EQ(desk.spawned[0].args, (std::vector<std::string>{"xdg-open", "http://127.0.0.1:8790"}));
  EXPECT_EQ(ui.err.str(), "");
}

TEST(OpenBrowser, StoppedRunOpensNothing) {
  MemoryUI ui;
  FakeDesktop desk(true);
  std::stop_source stop;
  // The future is declared after stop and desk, so it is destroyed first, and its destructor waits
  // for the task that uses them.
  auto opening = std::async(std::launch::async, [&] { proc::openBrowser("http://127.0.0.1:8790", stop.get_token()); });
  // 50 ms is well inside the 500 ms delay, so the stop arrives while openBrowser is still waiting.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  EXPECT_EQ(opening.wait_for(1s), std::future_status::ready) << "the wait ends with the run";
  EXPECT_TRUE(desk.spawned.empty());
}

TEST(OpenBrowser, FailureIsAWarning) {
  if (proc::desktopSideEffectsOff()) GTEST_SKIP() << "built without desktop side effects";
  struct Case {
    std::string name;
    bool has_opener;
    bool spawn_fails;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no opener", false, false, "exec: \"xdg-open\": executable file not found in $PATH"},
      {"opener fails", true, true, "permission denied"},
  };
  // Each case runs twice, once with a normal UI and once with a quiet one. The inner blocks make
  // the first UI and fake desktop go away before the next pair is installed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MemoryUI ui;
      FakeDesktop desk(c.has_opener, c.spawn_fails);
      proc::openBrowser("http://127.0.0.1:8790", {});
      EXPECT_THAT(ui.err.str(), HasSubstr("could not open browser: "));
      EXPECT_THAT(ui.err.str(), HasSubstr(c.reason));
      EXPECT_THAT(ui.err.str(), HasSubstr("(open http://127.0.0.1:8790 manually)"));
    }
    {
      MemoryUI quiet(true);
      FakeDesktop desk(c.has_opener, c.spawn_fails);
      proc::openBrowser("http://127.0.0.1:8790", {});
      EXPECT_EQ(quiet.err.str(), "") << "not in quiet mode";
    }
  }
}

}  // namespace
}  // namespace mockcmd
