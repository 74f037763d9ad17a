/*
 * Checks the flags built from the record and replay forms, then runs both commands for real inside
 * the process. The fixture installs a fresh command tree as the root and restores the previous one
 * afterwards. Its tests write recordings to a temporary directory, replay them on a free port,
 * stop long runs through the context and look at the resulting cards.
 */
#include "commands/ui/ui_record.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "app/root.h"
#include "cli/prerun.h"
#include "lib/json.h"
#include "lib/testutil.h"
#include "transport/testing/clients.h"

namespace uicmd {
namespace {

// The defaults leave fields empty, as an untouched form would, so a test names only what it is
// about.
tui::RecordOpts recordOf(std::string scenario, std::string duration, std::string out, std::int64_t seed = 0,
                         std::string rate = "", std::string vendor = "") {
  tui::RecordOpts o;
  o.Scenario = std::move(scenario);
  o.Duration = std::move(duration);
  o.Out = std::move(out);
  o.Seed = seed;
  o.Rate = std::move(rate);
  o.Vendor = std::move(vendor);
  return o;
}

tui::ReplayOpts replayOf(std::string in, std::string speed = "", bool loop = false, std::string host = "",
                         std::int64_t port = 0) {
  tui::ReplayOpts o;
  o.In = std::move(in);
  o.Speed = std::move(speed);
  o.Loop = loop;
  o.Host = std::move(host);
  o.Port = port;
  return o;
}

TEST(RecordFlags, DefaultsFillTheEmptyFieldsAndTheSeedStaysUnlessGiven) {
  tui::RecordOpts o;
  o.Out = "  s.ndjson ";
  auto f = recordFlags(o);
  ASSERT_TRUE(f) << f.error().Message();
  // flagValues compares in order, so these lists also fix the sequence of the flags. No seed
  // appears because it was left at 0.
  EXPECT_EQ(*f, (flagValues{{"scenario", "baseline"},
                            {"duration", "5m"},
                            {"out", "s.ndjson"},
                            {"rate", "50hz"},
                            {"vendor", "whoop"}}));
  o = recordOf(" workout ", "12s", "w.ndjson", 42, "10hz", "garmin");
  f = recordFlags(o);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (flagValues{{"scenario", "workout"},
                            {"duration", "12s"},
                            {"out", "w.ndjson"},
                            {"rate", "10hz"},
                            {"vendor", "garmin"},
                            {"seed", "42"}}));
  // A path of blanks counts as missing once it is trimmed.
  auto none = recordFlags(recordOf("", "", "   "));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "an output file is required");
}

TEST(ReplayFlags, SpeedPortAndTheRequiredFile) {
  tui::ReplayOpts o;
  o.In = " r.ndjson ";
  auto f = replayFlags(o);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(*f, (flagValues{{"in", "r.ndjson"}, {"speed", "1"}, {"loop", "false"}, {"host", "127.0.0.1"}, {"port", "8787"}}));
  o = replayOf("r.ndjson", " 2 ", true, "::1", 9100);
  f = replayFlags(o);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (flagValues{{"in", "r.ndjson"}, {"speed", "2"}, {"loop", "true"}, {"host", "::1"}, {"port", "9100"}}));
  // Index 1 is the speed, which follows "in".
  EXPECT_EQ(replayFlags(replayOf("r", "0.25")).value()[1].second, "0.25");

  struct Bad {
    tui::ReplayOpts o;
    const char* message;
  };
  // Each message quotes the speed as typed: " fast" keeps its leading blank although parsing uses
  // the trimmed text.
  const Bad bad[] = {
      {replayOf(" "), "a recording file is required"},
      {replayOf("r", "0"), "invalid speed \"0\" (expected a number greater than 0)"},
      {replayOf("r", " fast"), "invalid speed \" fast\" (expected a number greater than 0)"},
      {replayOf("r", "-1"), "invalid speed \"-1\" (expected a number greater than 0)"},
      {replayOf("r", "2x"), "invalid speed \"2x\" (expected a number greater than 0)"},
      {replayOf("r", "inf"), "invalid speed \"inf\" (expected a number greater than 0)"},
      {replayOf("r", "", false, "", 70000), "port 70000 is out of range"},
  };
  for (const Bad& b : bad) {
    auto got = replayFlags(b.o);
    ASSERT_FALSE(got) << b.message;
    EXPECT_EQ(got.error().Message(), b.message);
  }
}

// The process's own tree, as the interface runs it.
class RecordGlue : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::unique_ptr<lib::cmd::Command> root = app::NewRoot();
  // Read when the fixture is constructed, before SetUp puts the new root in place.
  lib::cmd::Command* savedRoot = cli::RootCommand();
  void SetUp() override { cli::SetRootCommand(root.get()); }
  // Runs before the members are destroyed, so the global pointer does not outlive the tree it
  // points to.
  void TearDown() override { cli::SetRootCommand(savedRoot); }
  // The pointer belongs to root and is valid only as long as it; null means that the command or
  // the flag was not found.
  lib::cmd::Flag* flag(const char* sub, const char* name) {
    auto found = root->Find({"mock", sub});
    return found.cmd ? found.cmd->Flags().Lookup(name) : nullptr;
  }
  // The lines of an NDJSON file, each checked to be one JSON object.
  static int objectLines(const std::string& path) {
    // A file that can't be opened yields 0 and a bad line yields -1, so a check for more than 0
    // covers both.
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      auto v = lib::json::Parse(line);
      if (!v || !v->is_object()) return -1;
      ++n;
    }
    return n;
  }
};

TEST_F(RecordGlue, RecordsAFileAndReplaysItPuttingTheFlagsBack) {
  const std::string out = dir.str() + "/workout.ndjson";
  std::vector<std::string> lines;
  // The seed is not 0, so its flag really is set during the run and putting it back can be seen.
  tui::RecordOpts o = recordOf("workout", "400ms", out, 7);
  tui::ActionResult r = tuiRecord({}, o, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(r.OK) << r.ErrText << r.Log;
  EXPECT_EQ(r.Title, "Record · workout");
  EXPECT_NE(r.Body.find("Recorded"), std::string::npos) << r.Body;
  EXPECT_FALSE(lines.empty()) << "the command's lines reach the working view";
  EXPECT_GT(objectLines(out), 0);
  // The tree is used again for later runs; a flag left changed here would leak into the next one.
  for (const char* name : {"out", "scenario", "duration", "seed"}) {
    lib::cmd::Flag* f = flag("record", name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_FALSE(f->changed) << name << " is put back";
  }
  EXPECT_EQ(flag("record", "out")->value(), "");
  EXPECT_EQ(flag("record", "scenario")->value(), "baseline");
  EXPECT_EQ(flag("record", "seed")->value(), "0");

  const int port = transport::testing::FreeStreamPorts();
  // Speed 4 shortens the replay, and the empty callback drops the lines.
  tui::ActionResult p = tuiReplay({}, replayOf(out, "4", false, "", port), {});
  ASSERT_TRUE(p.OK) << p.ErrText << p.Log;
  EXPECT_EQ(p.Title, "Replay");
  EXPECT_NE(p.Body.find("Replayed"), std::string::npos) << p.Body;
  // The replay must have closed its listening socket by the time it returns.
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM));
  // Back at the command's default, not the free port used above.
  EXPECT_EQ(flag("replay", "port")->value(), "8787");
  EXPECT_EQ(flag("replay", "in")->value(), "");
}

TEST_F(RecordGlue, TheInterfacesContextStopsALongRecordingAndALoopedReplay) {
  const std::string out = dir.str() + "/long.ndjson";
  // Recording has to come first, because the replay reads the file that it leaves behind.
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "replay" : "record");
    std::stop_source stop;
    // Declared after stop, so it is joined before stop is destroyed; the lambda holds a reference
    // to it.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // Left alone, the loop would never end and the recording would take ten minutes. The stop
    // comes after 700 ms, so the limit of 8 seconds leaves room for a slow machine.
    tui::ActionResult r =
        replay ? tuiReplay(stop.get_token(), replayOf(out, "", true, "", transport::testing::FreeStreamPorts()), {})
               : tuiRecord(stop.get_token(), recordOf("", "10m", out), {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "the run ends with the context";
    // Being stopped by the user counts as success, with "Stopped" in the body.
    ASSERT_TRUE(r.OK) << r.ErrText << r.Log;
    EXPECT_NE(r.Body.find("Stopped"), std::string::npos) << r.Body;
    // The file must still be whole lines of JSON after the early stop.
    EXPECT_GT(objectLines(out), 0);
  }
}

TEST_F(RecordGlue, RefusalsAndFailuresAreErrorCardsUnderTheFlowsTitle) {
  tui::ActionResult none = tuiRecord({}, recordOf("workout", "", ""), {});
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Title, "Record · workout");
  EXPECT_NE(none.ErrText.find("an output file is required"), std::string::npos) << none.ErrText;
  EXPECT_EQ(tuiRecord({}, recordOf("", "", " "), {}).Title, "Record") << "no scenario named, no scenario in the title";

  // recordFlags doesn't check scenario names, so the misspelled one gets through to the command,
  // which refuses it.
  tui::ActionResult unknown = tuiRecord({}, recordOf("workoutt", "", dir.str() + "/x.ndjson"), {});
  EXPECT_FALSE(unknown.OK);
  EXPECT_NE(unknown.ErrText.find("There is no scenario called"), std::string::npos) << unknown.ErrText;

  tui::ActionResult missing = tuiReplay({}, replayOf(dir.str() + "/absent.ndjson"), {});
  EXPECT_FALSE(missing.OK);
  EXPECT_EQ(missing.Title, "Replay");
  // The two texts are searched together, so the test doesn't depend on which of them holds the
  // reason.
  EXPECT_NE((missing.ErrText + missing.Log).find("failed to read recording"), std::string::npos)
      << missing.ErrText << missing.Log;
}

}  // namespace
}  // namespace uicmd
