// vaela status and vaela trial through the program: without the app, against a fake app
// on 127.0.0.1 (announced by a discovery file in the temporary HOME), with transcript
// trees under that HOME, and the pool over report files the tests write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "httpc/testing/fake_platform.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using httpc::testing::Reply;

// Runs vaela status, trial report and trial pool as child processes and checks what they print,
// what they save and what they ask of a fake app. Announce makes the app discoverable, scripted
// replies are used up in order, one per request, and Put plants agent settings, transcripts and
// report files under the temporary HOME before a run. Two themes recur: a running test must not
// reveal its arms or the current state, and a slow or failing app must end in a bounded wait and a
// clear message. The pool tests need no app, since they read only the files named on the command
// line.
class VaelaTrialRun : public e2e::ProgramTest {
 protected:
  fs::path H = fs::canonical(home.path());

  // The fixed zone keeps results the same on each machine, and it differs from the zones of the
  // trials below, so a day counted in local time instead of the trial's would show.
  e2e::Result Go(std::vector<std::string> args) { return Run(std::move(args), {{"TZ", "UTC"}}); }
  void Announce(const httpc::testing::FakePlatform& app) {
    fs::create_directories(H / ".tessarin");
    std::ofstream(H / ".tessarin/vaela-agent.json")
        << R"({"url":")" << app.URL() << R"(","token":"tok","port":)" << app.Port() << "}";
    ::chmod((H / ".tessarin/vaela-agent.json").c_str(), 0600);
  }
  // Creates missing directories and replaces an existing file, which lets a test change a setting
  // between two runs.
  void Put(const fs::path& rel, const std::string& text) {
    fs::create_directories((H / rel).parent_path());
    std::ofstream(H / rel, std::ios::binary) << text;
  }
};

// The order matters: tests index agents by position, 0 for claude-code and 1 for cursor.
const char* kNoAgents =
    R"([{"host":"claude-code","hook":false,"mcp_server":{"state":"not installed"}},)"
    R"({"host":"cursor","hook":false,"mcp_server":{"state":"not installed"}},)"
    R"({"host":"codex","hook":false,"mcp_server":{"state":"not installed"}}])";

// Carries a result with its arm although the phase is running, so that tests can prove the program
// holds it back. Monday 2 March to Friday 13 March spans ten weekdays, which agrees with the total
// of 10.
const char* kRunningTrial =
    R"({"phase":"running","starts_on":"2026-03-02","ends_on":"2026-03-13","total":10,"day":3,"rated_days":2,)"
    R"("time_zone":"Europe/Berlin","axes":["stress"],"dates":["2026-03-02","2026-03-03"],"void_dates":[],)"
    R"("state_today":false,"awaiting_guess":false,"guess_correct":null,)"
    R"("results":[{"date":"2026-03-02","arm":"on","rating":5,"responses":3,"adapting":2,"void":false,"added":false}]})";

TEST_F(VaelaTrialRun, StatusWithoutTheApp) {
  auto r = Go({"vaela", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Parsing first removes the program's layout; comparing the whole dump then catches an extra
  // member as well as a missing one.
  EXPECT_EQ(lib::json::Dump(JSON(r.out)),
            std::string(R"({"connect_with_vaela":"off","agents":)") + kNoAgents + R"(,"test":null})");
  auto text = Go({"vaela", "status"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.out, HasSubstr("Connect with Vaela is off"));
  EXPECT_THAT(text.out, HasSubstr("tessarin vaela connect --host cursor --write"));
}

TEST_F(VaelaTrialRun, StatusWhenTheAppFails) {
  httpc::testing::FakePlatform app;
  Announce(app);
  // Two failures, one for each of the two status runs below. An app that is announced but fails
  // gives "unknown", not "off", and status still exits 0.
  app.Script("GET", "/v1/state", Reply(500, ""));
  app.Script("GET", "/v1/state", Reply(500, ""));
  auto r = Go({"vaela", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["connect_with_vaela"], "unknown");
  EXPECT_EQ(v["problem"], "vaela agent server: 500 Internal Server Error");
  EXPECT_TRUE(v["test"].is_null());
  EXPECT_TRUE(app.Requests("GET", "/v1/trial").empty()) << "no state, no trial";
  auto text = Go({"vaela", "status"});
  EXPECT_THAT(text.out, HasSubstr("Can't tell whether Connect with Vaela is on"));
  EXPECT_THAT(text.out, HasSubstr("vaela agent server: 500 Internal Server Error"));
}

TEST_F(VaelaTrialRun, StatusWhileATestHidesTheState) {
  httpc::testing::FakePlatform app;
  Announce(app);
  // Mode, reason and guidance are all filled in, so their absence from the output is the program's
  // doing: blinded turns the mode into "hidden" and drops the other two.
  const std::string state = R"({"v":1,"mode":"deep_focus","reason":"stale","guidance":["Keep it short."],"blinded":true})";
  // One state and one trial reply for the JSON run, and the same again for the text run.
  for (int i = 0; i < 2; ++i) {
    app.Script("GET", "/v1/state", Reply(200, state));
    app.Script("GET", "/v1/trial", Reply(200, kRunningTrial));
  }
  auto r = Go({"vaela", "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["connect_with_vaela"], "on");
  EXPECT_EQ(v["mode"], "hidden");
  EXPECT_FALSE(v.contains("reason"));
  EXPECT_FALSE(v.contains("guidance"));
  EXPECT_EQ(v["test"]["phase"], "running");
  // The key must be present and null, so a reader of the JSON can rely on it. Asking contains
  // first tells null apart from missing.
  EXPECT_TRUE(v["test"].contains("results"));
  EXPECT_TRUE(v["test"]["results"].is_null()) << "the arms never show";
  EXPECT_EQ(app.Requests("GET", "/v1/state")[0].query, "audience=tessarin-cli");

  auto text = Go({"vaela", "status"});
  EXPECT_THAT(text.out, HasSubstr("Hidden while the test runs"));
  EXPECT_THAT(text.out, Not(HasSubstr("Deep focus")));
  EXPECT_THAT(text.out, HasSubstr("Day 3 of 10"));
  EXPECT_THAT(text.out, HasSubstr("Berlin time"));
  EXPECT_THAT(text.out, HasSubstr("No agent has got your state yet"));
}

// Three conditions are told apart: Claude Code has a hook but no server, Cursor has both but its
// server runs another program, and later Cursor's server points to a program that does not exist.
TEST_F(VaelaTrialRun, StatusNamesTheAgentsEntries) {
  const std::string exe = fs::canonical(e2e::Binary()).string();
  Put(".cursor/hooks.json", R"({"version":1,"hooks":{"sessionStart":[{"command":")" + exe +
                                R"( vaela hook --host cursor","timeout":3}]}})");
  // /bin/sh exists but is not this program, so the entry is reported as "other" together with its
  // command and not as broken.
  Put(".cursor/mcp.json", R"({"mcpServers":{"tessarin-vaela":{"command":"/bin/sh","args":["vaela","mcp"]}}})");
  Put(".claude/settings.json", R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":")" + exe +
                                   R"( vaela hook"}]}]}})");
  auto r = Go({"vaela", "status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["agents"][0]["hook"], true);
  EXPECT_EQ(v["agents"][0]["mcp_server"]["state"], "not installed");
  EXPECT_EQ(v["agents"][1]["mcp_server"], JSON(R"({"state":"other","command":"/bin/sh"})"));
  auto text = Go({"vaela", "status"});
  EXPECT_THAT(text.out, HasSubstr("Half connected"));
  EXPECT_THAT(text.out, HasSubstr("hook only, no MCP server"));
  EXPECT_THAT(text.out, HasSubstr("hook and MCP server (runs /bin/sh)"));

  // Overwrites Cursor's server entry with a path that was never created. The message shortens HOME
  // to ~, hence ~/gone/tessarin below.
  Put(".cursor/mcp.json", R"({"mcpServers":{"tessarin-vaela":{"command":")" + (H / "gone/tessarin").string() + R"("}}})");
  auto broken = Go({"vaela", "status"});
  EXPECT_THAT(broken.out, HasSubstr("Broken"));
  EXPECT_THAT(broken.out, HasSubstr("its MCP server runs ~/gone/tessarin, which is gone"));
  EXPECT_THAT(broken.out, HasSubstr("tessarin vaela connect --host cursor --write"));
  EXPECT_THAT(broken.out, HasSubstr("repair Cursor (in your own terminal)"));
}

TEST_F(VaelaTrialRun, StatusGivesTheAppTwoSecondsInAll) {
  // The program's own start, measured here, so that a loaded machine does not count.
  auto start = std::chrono::steady_clock::now();
  // Has to run before the app is announced, so that it measures only the program's own work
  // without any waiting for replies.
  ASSERT_EQ(Go({"vaela", "status", "--json"}).exit_code, 0);
  const auto own = std::chrono::steady_clock::now() - start;

  httpc::testing::FakePlatform app;
  Announce(app);
  httpc::testing::Answer slow_state = Reply(200, R"({"mode":"normal"})");
  // The state uses 1.5 s of the shared two seconds, which leaves 0.5 s for a trial reply that
  // takes 2.5 s. The state is therefore shown and the trial given up as null, without failing the
  // command.
  slow_state.delay = std::chrono::milliseconds(1'500);
  httpc::testing::Answer slow_trial = Reply(200, kRunningTrial);
  slow_trial.delay = std::chrono::milliseconds(2'500);
  app.Script("GET", "/v1/state", slow_state);
  app.Script("GET", "/v1/trial", slow_trial);
  start = std::chrono::steady_clock::now();
  auto r = Go({"vaela", "status", "--json"});
  const auto took = std::chrono::steady_clock::now() - start - own;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Two seconds per request would make it 3.5 s.
  EXPECT_LT(took, std::chrono::milliseconds(2'900));
  auto v = JSON(r.out);
  EXPECT_EQ(v["connect_with_vaela"], "on");
  EXPECT_TRUE(v["test"].is_null()) << "the trial did not come within what was left";
}

TEST_F(VaelaTrialRun, ReportFailures) {
  auto none = Go({"vaela", "trial", "report"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.err, HasSubstr("KQ-VAELA-TRIAL"));
  EXPECT_THAT(none.err, HasSubstr("Tessarin Vaela is not running, or Connect with Vaela is off"));

  httpc::testing::FakePlatform app;
  Announce(app);
  // The replies are used in this order by the loop below, so each must stay in step with its case:
  // no test at all, an error whose body is quoted, and a zone that cannot be resolved.
  app.Script("GET", "/v1/trial", Reply(200, "null"));
  app.Script("GET", "/v1/trial", Reply(503, "busy"));
  app.Script("GET", "/v1/trial", Reply(200, R"({"phase":"running","time_zone":"Mars/Base"})"));
  struct Case {
    std::string message;
  } cases[] = {{"no test: start one in Tessarin Vaela (Settings \u203a AI \u203a Connect with Vaela)"},
               {"Tessarin Vaela: busy"},
               {"the test's time zone \"Mars/Base\" is unknown here: unknown time zone Mars/Base"}};
  for (const auto& c : cases) {
    auto r = Go({"vaela", "trial", "report", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    auto v = JSON(r.out);
    EXPECT_EQ(v["error_code"], "KQ-VAELA-TRIAL");
    EXPECT_EQ(v["message"], c.message);
  }
  // A failed report must not leave a counts file behind, since later runs would take their earlier
  // days from it.
  EXPECT_FALSE(fs::exists(H / ".tessarin/vaela-trial-counts.json"));
}

TEST_F(VaelaTrialRun, ReportFetchIsBoundedByFiveSeconds) {
  httpc::testing::FakePlatform app;
  Announce(app);
  httpc::testing::Answer slow = Reply(200, kRunningTrial);
  // One second beyond the limit. Giving up in time reads the same as having no app, hence the
  // message below.
  slow.delay = std::chrono::milliseconds(6'000);
  app.Script("GET", "/v1/trial", slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = Go({"vaela", "trial", "report"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Tessarin Vaela is not running, or Connect with Vaela is off"));
  // Five seconds of waiting plus 1.5 s of room for starting the program on a busy machine.
  EXPECT_LT(took, std::chrono::milliseconds(6'500));
}

TEST_F(VaelaTrialRun, RunningTestShowsProgressOnlyAndSavesTheCounts) {
  httpc::testing::FakePlatform app;
  Announce(app);
  app.Script("GET", "/v1/trial", Reply(200, kRunningTrial));
  app.Script("GET", "/v1/trial", Reply(200, kRunningTrial));
  // 09:00 UTC is 10:00 in Berlin, so the prompt falls on 2 March, the first day of the test. Its
  // wording makes it count both as a prompt and as a corrective one.
  Put(".claude/projects/p/s.jsonl",
      R"({"type":"user","timestamp":"2026-03-02T09:00:00Z","message":{"content":"stop, try again"}})" "\n");
  auto r = Go({"vaela", "trial", "report", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["phase"], "running");
  EXPECT_EQ(v["day"], 3);
  EXPECT_TRUE(v.contains("results"));
  EXPECT_TRUE(v["results"].is_null()) << "the app sent results; they never show while the test runs";
  EXPECT_EQ(r.out.back(), '\n');
  // Compared byte for byte, including the absence of a final newline. 3 March is also a day of the
  // test but has no transcript lines, so it gets no entry.
  EXPECT_EQ(e2e::Read(H / ".tessarin/vaela-trial-counts.json"),
            "{\n  \"starts_on\": \"2026-03-02\",\n  \"days\": {\n    \"2026-03-02\": {\n      \"prompts\": 1,\n"
            "      \"corrective\": 1,\n      \"interrupts\": 0,\n      \"rejected_tools\": 0\n    }\n  }\n}");

  auto text = Go({"vaela", "trial", "report"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Test running"));
  EXPECT_THAT(text.out, HasSubstr("ends Fri, Mar 13"));
  EXPECT_THAT(text.out, HasSubstr("Rate each day in Tessarin Vaela."));
}

// Covers two things: which day a prompt belongs to, and from which date the transcripts can still
// be relied on.
TEST_F(VaelaTrialRun, FinishedTestCountsTheTranscriptsInTheTestsZone) {
  httpc::testing::FakePlatform app;
  Announce(app);
  const std::string trial =
      R"({"phase":"finished","starts_on":"2026-03-03","ends_on":"2026-03-04","total":2,"rated_days":2,)"
      R"("time_zone":"Asia/Tokyo","axes":["stress"],"dates":["2026-03-03","2026-03-04"],"awaiting_guess":false,)"
      R"("guess_correct":1,"results":[)"
      R"({"date":"2026-03-03","arm":"on","rating":6,"responses":4,"adapting":3,"void":false,"added":false},)"
      R"({"date":"2026-03-04","arm":"sham","rating":5,"responses":4,"adapting":0,"void":false,"added":false}]})";
  for (int i = 0; i < 4; ++i) app.Script("GET", "/v1/trial", Reply(200, trial));
  // 16:30 UTC on 2 March is 01:30 on 3 March in Tokyo, so it counts for the first day of the test.
  // Counted in UTC it would fall before the test and the day would show 0. The leading spaces must
  // not keep "No," from being seen as corrective.
  const std::string line =
      R"({"type":"user","timestamp":"2026-03-02T16:30:00Z","message":{"content":"  No, that's not it"}})";
  Put(".claude/projects/p/a.jsonl", line + "\n");
  // The two copies in this file must add nothing: the first day stays at 1 prompt, not 3.
  Put(".claude/projects/p/x.JSONL", line + "\n" + line + "\n");
  // A retention this long reaches back far before the test, so the report has no reason to warn
  // about lost transcripts.
  Put(".claude/settings.json", R"({"cleanupPeriodDays":100000})");
  auto r = Go({"vaela", "trial", "report", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  ASSERT_EQ(v["days"].size(), 2u);
  EXPECT_EQ(v["days"][0]["date"], "2026-03-03");
  EXPECT_EQ(v["days"][0]["prompts"], 1);
  EXPECT_EQ(v["days"][0]["corrective"], 1);
  EXPECT_EQ(v["days"][1]["prompts"], 0);
  EXPECT_EQ(v["verdict"], "not enough data");
  EXPECT_EQ(v["guess_of"], 2);
  EXPECT_FALSE(v.contains("transcripts_from")) << "the test began well within the retention";

  // With the default 30 days, the transcripts of a test long over may be gone.
  fs::remove(H / ".claude/settings.json");
  using namespace std::chrono;
  // Tokyo is nine hours ahead of UTC all year, so adding 9 hours and rounding down to whole days
  // gives its calendar date. Thirty days earlier is the expected cutoff: on 10 May it would be 10
  // April.
  const auto tokyo_today = floor<days>(system_clock::now() + hours(9));
  const year_month_day cutoff(sys_days(tokyo_today) - days(30));
  char want[16];
  std::snprintf(want, sizeof want, "%04d-%02u-%02u", static_cast<int>(cutoff.year()),
                static_cast<unsigned>(cutoff.month()), static_cast<unsigned>(cutoff.day()));
  // The cutoff is counted in the test's zone, not in the UTC that Go sets, and it appears because
  // the test began before it.
  EXPECT_EQ(JSON(Go({"vaela", "trial", "report", "--json"}).out)["transcripts_from"], want);
  auto text = Go({"vaela", "trial", "report"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Kept from"));
  EXPECT_THAT(text.out, HasSubstr("earlier days come from counts saved by earlier runs"));
  EXPECT_THAT(text.out, HasSubstr("Not enough data"));
  EXPECT_THAT(text.out, HasSubstr("Real instruction vs always Normal"));
  // The guesses were right on 1 of 2 days, and half of 2 is the 1 that the next line calls chance.
  EXPECT_THAT(text.out, HasSubstr("1 of 2 right"));
  EXPECT_THAT(text.out, HasSubstr("1 is chance"));
  EXPECT_THAT(text.out, HasSubstr("Tue, Mar 3"));
}

// A report of ten counted days, alternating real and Normal, as `trial report --json`
// writes one.
std::string TesterReport(int on_friction, int sham_friction, int guess) {
  std::string days;
  for (int i = 0; i < 10; ++i) {
    // Even steps are real days and odd ones Normal, which gives five of each.
    const bool on = i % 2 == 0;
    if (i) days += ",";
    // Step 0 becomes 2026-03-01 and step 9 becomes 2026-03-10, the only one that needs no padding
    // zero. Each day has 12 prompts, and the friction goes into the corrective count alone because
    // interrupts and rejected tools stay 0.
    days += std::string(R"({"date":"2026-03-)") + (i < 9 ? "0" : "") + std::to_string(i + 1) + R"(","arm":")" +
            (on ? "on" : "sham") + R"(","rating":5,"responses":4,"adapting":3,"void":false,"added":false,)" +
            R"("prompts":12,"corrective":)" + std::to_string(on ? on_friction : sham_friction) +
            R"(,"interrupts":0,"rejected_tools":0})";
  }
  // These summary values stay the same whatever the arguments, so testers differ only in their
  // corrective counts and their guesses.
  return R"({"axes":["stress"],"days":[)" + days + R"(],"exposure":0.75,"reduction":0.3,"verdict":"helped",)" +
         R"("reason":"","guess_correct":)" + std::to_string(guess) + R"(,"guess_of":10})";
}

TEST_F(VaelaTrialRun, PoolOverReportFiles) {
  // A pool without files is a valid, empty result: it exits 0, with a null p because there is
  // nothing to compute one from.
  auto empty = Go({"vaela", "trial", "pool", "--json"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  auto e = JSON(empty.out);
  EXPECT_EQ(e["included"], 0);
  EXPECT_TRUE(e["randomization_p"].is_null());
  EXPECT_EQ(e["verdict"], "not enough testers");
  EXPECT_EQ(e["reasons"],
            JSON(R"(["fewer than 10 testers finished with enough Claude Code prompts on both kinds of day"])"));

  std::vector<std::string> args{"vaela", "trial", "pool", "--json"};
  for (int i = 0; i < 10; ++i) {
    const std::string name = "reports/t" + std::to_string(10 + i) + ".json";
    // Real days have 1 corrective prompt, Normal days 2 for even testers and 3 for odd ones. All
    // ten therefore lean the same way and just reach the minimum of 10 testers.
    Put(name, TesterReport(1, 2 + i % 2, 5));
    args.push_back((H / name).string());
  }
  // An unfinished report is left out with a reason instead of failing the whole pool. It is passed
  // last, so it is tester 10 when counted from 0, and its id is the file name without the
  // extension.
  Put("reports/t99.json", R"({"phase":"running","day":2,"results":null})");
  args.push_back((H / "reports/t99.json").string());
  auto first = Go(args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto p = JSON(first.out);
  EXPECT_EQ(p["included"], 10);
  EXPECT_EQ(p["testers"][10]["id"], "t99");
  EXPECT_EQ(p["testers"][10]["excluded_because"], "the report has no counted days (the test was not finished)");
  EXPECT_EQ(p["verdict"], "helps") << first.out;
  ASSERT_TRUE(p["randomization_p"].is_number());
  // The p-value must not change from run to run, or two people pooling the same files would report
  // different numbers.
  EXPECT_EQ(JSON(Go(args).out)["randomization_p"], p["randomization_p"]) << "the same files give the same p";

  // Index 3 is --json; the file arguments after it move up and stay the same.
  args.erase(args.begin() + 3);  // the text document
  auto text = Go(args);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.out, HasSubstr("10 of 11 testers counted"));
  EXPECT_THAT(text.out, HasSubstr("Randomization p"));
  EXPECT_THAT(text.out, HasSubstr("no: the report has no counted days"));
}

// A file that cannot be used as a report stops the pool with KQ-VAELA-POOL, unlike an unfinished
// report, which is only left out.
TEST_F(VaelaTrialRun, PoolRefusesFilesThatAreNoReports) {
  // The same name in two directories: testers are known by file name, so the two could not be told
  // apart in the output.
  Put("a/t01.json", TesterReport(1, 2, 5));
  Put("b/t01.json", TesterReport(1, 2, 5));
  auto twice = Go({"vaela", "trial", "pool", (H / "a/t01.json").string(), (H / "b/t01.json").string()});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_THAT(twice.err, HasSubstr("KQ-VAELA-POOL"));
  EXPECT_THAT(twice.err, HasSubstr("two files are named \"t01\"; give each tester their own name"));
  EXPECT_EQ(twice.out, "");

  // Well-formed JSON nested 5000 arrays deep: it has to come back as an ordinary error and not
  // exhaust the stack of the reader. The next file parses, but has text where a count belongs.
  Put("deep.json", std::string(5000, '[') + std::string(5000, ']'));
  Put("typed.json", R"({"days":[{"prompts":"many"}]})");
  {
    // The block closes the stream, so the whole file is on disk before the program reads it. Its
    // one string is 16777216 + 10 characters, just over 16 MiB.
    std::ofstream big(H / "big.json", std::ios::binary);
    big << R"({"axes":[")" << std::string((16u << 20) + 10, 'a') << R"("]})";
  }
  for (const char* f : {"deep.json", "typed.json", "big.json"}) {
    auto r = Go({"vaela", "trial", "pool", "--json", (H / f).string()});
    EXPECT_EQ(r.exit_code, 1) << f;
    auto v = JSON(r.out);
    EXPECT_EQ(v["error_code"], "KQ-VAELA-POOL") << f;
    EXPECT_THAT(v["message"].get<std::string>(), HasSubstr("is not a trial report (tessarin vaela trial report --json): "))
        << f;
  }
  auto missing = Go({"vaela", "trial", "pool", (H / "nope.json").string()});
  EXPECT_EQ(missing.exit_code, 1);
  // A file that cannot be opened is a different failure from one with the wrong content, so it
  // must not carry the pool's code.
  EXPECT_THAT(missing.err, Not(HasSubstr("KQ-VAELA-POOL")));
}

TEST_F(VaelaTrialRun, NDJSONIsAUsageError) {
  // There is no app here, which would otherwise end the report with exit 1. Getting 2 shows that
  // the format is refused before the app is looked for.
  EXPECT_EQ(Go({"vaela", "trial", "report", "--format", "ndjson"}).exit_code, 2);
  EXPECT_EQ(Go({"vaela", "trial", "pool", "--format", "ndjson"}).exit_code, 2);
}

}  // namespace
