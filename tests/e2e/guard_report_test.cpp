// tessarin guard report over the event log that guard hook writes, under a temporary
// HOME: the counts, the period, the rotated older log and the empty start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class GuardReport : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path log = home / ".tessarin/guard/events.jsonl";

  e2e::Result Report(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"guard", "report"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = e2e::Run(home, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  lib::json::Value ReportJSON(std::vector<std::string> extra = {}) {
    extra.push_back("--json");
    return e2e::ParseJSON(Report(extra).out);
  }
  void Hook(const std::string& payload) {
    e2e::Options o;
    o.stdin_text = payload;
    auto r = e2e::Run(home, {"guard", "hook"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  static std::string Bash(const std::string& event, const std::string& command, const std::string& id) {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = "s1";
    v["cwd"] = "/tmp";
    v["permission_mode"] = "default";
    v["hook_event_name"] = event;
    v["tool_name"] = "Bash";
    v["tool_input"] = lib::json::Value::object();
    v["tool_input"]["command"] = command;
    v["tool_use_id"] = id;
    if (event == "PostToolUse") v["tool_response"] = lib::json::Value::object();
    return lib::json::Dump(v);
  }
  // An event line dated hours ago.
  static std::string Line(int hours_ago, const std::string& ev, const std::string& extra = "") {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    lib::Time t = lib::UtcTime(now - std::chrono::hours(hours_ago));
    return R"({"ts":")" + lib::FormatRFC3339(t, lib::TimeDigits::kNanos) + R"(","ev":")" + ev + "\"" + extra +
           "}\n";
  }
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(GuardReport, AnEmptyHomeHasNothingToReport) {
  auto r = Report();
  EXPECT_THAT(r.out, HasSubstr("Guard report"));
  EXPECT_THAT(r.out, HasSubstr("0 actions"));
  EXPECT_THAT(r.out, HasSubstr("Nothing to report yet. Run tessarin guard install to start checking."));
  auto v = ReportJSON();
  EXPECT_EQ(v["checked"], 0);
  for (const char* key : {"stopped", "asked", "asked_approved", "excepted", "remembered", "shadow", "by_host"}) {
    EXPECT_TRUE(v[key].is_object() && v[key].empty()) << key;
  }
  EXPECT_TRUE(v["always_ok_rules"].is_array());
  EXPECT_TRUE(v["since"].get<std::string>().ends_with("Z"));
  // Quiet text prints nothing; JSON still prints.
  EXPECT_EQ(Report({"--quiet"}).out, "");
  EXPECT_THAT(Report({"--quiet", "--json"}).out, HasSubstr("\"checked\": 0"));
}

TEST_F(GuardReport, CountsWhatTheHookDecided) {
  Write(home / ".tessarin/guard/rules.yaml",
        "rules:\n"
        "  - {id: t.no-force, action: git.push, where: {branch: main, force: true}, verdict: deny, say: No.}\n"
        "  - {id: t.push-main, action: git.push, where: {branch: main}, verdict: ask, say: Sure?}\n");
  Hook(Bash("PreToolUse", "git push --force origin main", "f1"));
  for (int i = 0; i < 5; ++i) {
    std::string id = "p" + std::to_string(i);
    Hook(Bash("PreToolUse", "git push origin main", id));
    Hook(Bash("PostToolUse", "git push origin main", id));
  }
  Hook(Bash("PreToolUse", "ls", "l1"));  // nothing to judge: no line
  Hook("not json at all");              // an error line

  auto v = ReportJSON();
  EXPECT_EQ(v["checked"], 6);
  EXPECT_EQ(v["errors"], 1);
  EXPECT_EQ(lib::json::Dump(v["by_host"]), R"({"claude-code":6})");
  EXPECT_EQ(lib::json::Dump(v["stopped"]), R"({"t.no-force":1,"t.push-main":1})");
  EXPECT_EQ(lib::json::Dump(v["asked"]), R"({"t.push-main":5})");
  EXPECT_EQ(lib::json::Dump(v["asked_approved"]), R"({"t.push-main":5})");
  EXPECT_EQ(lib::json::Dump(v["always_ok_rules"]), R"(["t.push-main"])");
  EXPECT_TRUE(v["slowest_ms"].is_number_integer());

  auto text = Report().out;
  EXPECT_THAT(text, HasSubstr("6 actions"));
  EXPECT_THAT(text, HasSubstr("Stopped"));
  EXPECT_THAT(text, HasSubstr("Asked, then let through"));
  EXPECT_THAT(text, HasSubstr("You approved every \"t.push-main\" ask. Consider relaxing it."));
  EXPECT_EQ(text.find("Checked, by agent"), std::string::npos);
}

TEST_F(GuardReport, ThePeriodAndTheRotatedLog) {
  Write(log.string() + ".1", Line(2, "pre", R"(,"host":"droid","verdict":"deny","rules":["r1"])"));
  Write(log, Line(200, "pre", R"(,"host":"cursor")") + "{broken\n" + Line(1, "pre") + Line(1, "error"));
  auto week = ReportJSON();
  EXPECT_EQ(week["checked"], 2);
  EXPECT_EQ(week["errors"], 1);
  EXPECT_EQ(lib::json::Dump(week["by_host"]), R"({"claude-code":1,"droid":1})");
  EXPECT_EQ(lib::json::Dump(week["stopped"]), R"({"r1":1})");
  EXPECT_EQ(ReportJSON({"--since", "300h"})["checked"], 3);
  EXPECT_EQ(ReportJSON({"--since", "90m"})["checked"], 1);
  EXPECT_THAT(Report().out, HasSubstr("Checked, by agent"));
}

}  // namespace
