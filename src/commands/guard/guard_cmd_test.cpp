// The guard commands' helpers and printed shapes: the JSON-request stripping of guard
// check, the check and rules documents, the rules JSON and the repository root walk.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/guard/guard_cmd.h"
#include "commands/guard/guard_home.h"
#include "ui/blocks_testutil.h"
#include "ui/doc_testutil.h"

namespace guardcmd {
namespace {

namespace fs = std::filesystem;

// Runs checkFormatArgs over both spellings of the request, at the start, at the end and in the
// middle.
TEST(GuardCheckArgs, JSONRequestsAtBothEnds) {
  using Words = std::vector<std::string>;
  struct Case {
    Words in, out;
    bool found;
  };
  // A request alone leaves no words. "--format" without "json" after it is not a request, whether
  // it ends the line or is followed by "text". After "--json -- --json" the "--" remains, because
  // removing it is runGuardCheck's task.
  const std::vector<Case> cases = {
      {{"--format", "json"}, {}, true},
      {{"git", "--format", "json"}, {"git"}, true},
      {{"x", "--format=json", "--json"}, {"x"}, true},
      {{"--json"}, {}, true},
      {{"git", "--format"}, {"git", "--format"}, false},
      {{"--json", "--", "--json"}, {"--"}, true},
      {{"--json", "git", "--json", "push"}, {"git", "--json", "push"}, true},
      {{"--format", "text", "git"}, {"--format", "text", "git"}, false},
  };
  for (const auto& c : cases) {
    auto [out, found] = checkFormatArgs(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(found, c.found) << c.in.size();
  }
}

// Builds results by hand, without loading or evaluating rules, and checks the printed rows, the
// JSON value and the straight-written text against each other.
TEST(GuardCheckDoc, RowsAndReason) {
  // The fields are given out of order and include dir, to show that the text sorts them and leaves
  // dir out.
  guard::Action push{"git.push", {{"dir", "/w"}, {"repo", "o/r"}, {"branch", "main"}}};
  EXPECT_EQ(actionText(push), "git.push  branch=main  repo=o/r");

  GuardCheckResult none;
  EXPECT_EQ(ui::testing::Plain(ui::Doc{guardCheckDoc(none)[0]}),
            "  Action    none recognized (rules match actions such as git.push or gh.pr_merge; this command is not "
            "one)\n  Verdict   no rule (the agent's own permission flow decides)");
  // With no match there is no reason, so no paragraph follows the section.
  EXPECT_EQ(guardCheckDoc(none).size(), 1u);

  guard::Rule deny;
  deny.id = "d";
  deny.verdict = "deny";
  deny.say = "No.";
  // Copied from deny, so both rules say "No." and only the id in the reason tells which one was
  // used.
  guard::Rule ask = deny;
  ask.id = "a";
  ask.verdict = "ask";
  // 4102444800 is midnight UTC at the start of 2100, held here with a +02:00 offset. The document
  // must show 02:00:00+02:00 and the JSON 00:00:00Z for the same instant.
  guard::Exception x{"d", {}, lib::Time::FromUnix(4102444800, 0, std::chrono::hours(2)), "", ""};
  // The deny match is excepted, so the verdict is ask and the reason must name rule a, not d.
  GuardCheckResult r{{push}, "ask", {{deny, push, true, x, false}, {ask, push, false, std::nullopt, false}}, {}};
  ui::Doc doc;
  doc.blocks = guardCheckDoc(r);
  EXPECT_EQ(ui::testing::Plain(doc),
            "  Action     git.push  branch=main  repo=o/r\n"
            "  Verdict    ! ask\n"
            "  Excepted   d · until 2100-01-01T02:00:00+02:00\n\n"
            "Tessarin guard [a]: No. (The developer can allow it once from their terminal: tessarin guard allow a "
            "--for 1h)");

  auto v = buildGuardCheckJSON("git push", r);
  EXPECT_EQ(v["matches"][0]["excepted_until"], "2100-01-01T00:00:00Z");
  EXPECT_EQ(v["matches"][1]["excepted_until"], "");
  EXPECT_EQ(v["verdict"], "ask");
  EXPECT_EQ(buildGuardCheckJSON("ls", none)["verdict"], "none");

  // The printed text is written straight; it must be the document's own text.
  guard::Action odd{"file.write", {{"path", "/w/a \"b\"\t<&>\x01\xc3\xa9"}, {"via", "redirect"}}};
  // Covers a quote, a tab, a control byte, the HTML characters and a two-byte UTF-8 letter, which
  // the two writers must treat alike.
  guard::Action bare{"shell.unparsed", {}};
  // Several actions in a row test the commas between them, and the one without fields tests the
  // empty object.
  GuardCheckResult many{{push, odd, bare, push}, "deny", r.matches, {}};
  for (const auto& [command, result] : std::vector<std::pair<std::string, GuardCheckResult>>{
           {"ls", none}, {"git push", r}, {"echo \"x\" > '/w/a b'\n\\", many}}) {
    EXPECT_EQ(guardCheckJSONText(command, result),
              lib::json::Dump(buildGuardCheckJSON(command, result), lib::json::kIndented))
        << command;
  }
}

// The rules document prints clock times in local time, so the fixture sets the zone to UTC and
// puts the old value back afterwards.
class GuardRulesDoc : public ui::testutil::BlocksTest {
 protected:
  void SetUp() override {
    BlocksTest::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied because the pointer from getenv may not survive the setenv below. An empty optional
    // means TZ was not set, which differs from an empty value.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it last read, so it must be told to read TZ again, here and
    // after the restore.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    BlocksTest::TearDown();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(GuardRulesDoc, TablesAndJSON) {
  guard::Rule shadow;
  shadow.id = "log-force";
  shadow.action = "git.push";
  shadow.verdict = "deny";
  shadow.shadow = true;
  shadow.where = {{"force", "true"}, {"branch", "main"}};
  shadow.unless = {{"repo", "o/tmp"}};
  shadow.say = "Logged.";
  guard::Rule plain;
  plain.id = "ask-any";
  plain.action = "gh.*";
  plain.verdict = "ask";
  guard::Config c;
  c.rules = {shadow, plain};
  const lib::Time now = lib::Time::FromUnix(1'800'000'000, 0);  // a Friday, 08:00 UTC
  // One exception ends an hour from now and the other exactly now. The second must count as
  // expired, which fixes the end time as exclusive.
  c.exceptions = {{"ask-any", {{"repo", "o/r"}}, now.Add(std::chrono::hours(1)), "demo", "me"},
                  {"ask-any", {}, now, "expired", ""}};

  // The conditions come out sorted by key, although force was given first.
  EXPECT_EQ(ruleMatch(shadow), "git.push · branch=main force=true · unless repo=o/tmp");
  EXPECT_EQ(ruleMatch(plain), "gh.*");
  EXPECT_EQ(whereText({}), "");

  ui::Doc doc;
  doc.blocks = guardRulesDoc(c, now);
  std::string text = doc.Render(Plain(), 0);
  // A shadow rule shows its verdict with "(log)", and the coloured rendering below still paints it
  // as an error.
  EXPECT_NE(text.find("stop (log)"), std::string::npos) << text;
  EXPECT_NE(text.find("09:00 Fri"), std::string::npos) << text;
  EXPECT_NE(text.find("demo"), std::string::npos) << text;
  EXPECT_EQ(text.find("expired"), std::string::npos) << text;
  EXPECT_NE(text.find("tessarin guard allow <rule> grants one · they expire on their own"), std::string::npos);
  std::string painted = ui::testutil::Tagged(doc.Render(Colour(), 0));
  EXPECT_NE(painted.find("<err>stop (log)"), std::string::npos) << painted;
  EXPECT_NE(painted.find("<warn>ask"), std::string::npos) << painted;

  // Removes both exceptions, after which the Exceptions heading must be gone as well.
  c.exceptions.pop_back();
  c.exceptions.pop_back();
  ui::Doc alone;
  alone.blocks = guardRulesDoc(c, now);
  EXPECT_EQ(alone.Render(Plain(), 0).find("Exceptions"), std::string::npos);

  // The same boundary for the JSON: of these two, only the one ending later is listed.
  c.exceptions = {{"ask-any", {}, now.Add(std::chrono::hours(1)), "", ""}, {"ask-any", {}, now, "", ""}};
  auto v = buildGuardRulesJSON(c, now);
  EXPECT_EQ(v["items"][0]["shadow"], true);
  EXPECT_EQ(v["items"][0]["verdict"], "deny");
  EXPECT_EQ(v["items"][1]["where"], lib::json::Value::object());
  // An empty where is written as an empty object, but an empty unless is left out.
  EXPECT_FALSE(v["items"][1].contains("unless"));
  ASSERT_EQ(v["exceptions"].size(), 1u);
  EXPECT_EQ(v["exceptions"][0]["until"], "2027-01-15T09:00:00Z");
  EXPECT_EQ(v["exceptions"][0]["where"], lib::json::Value::object());
}

// Walks real directories. The process id in the name keeps test runs at the same time apart.
TEST(GuardHome, RepoRootAndRawBlock) {
  fs::path root = fs::temp_directory_path() / ("guard-cmd-" + std::to_string(getpid()));
  fs::create_directories(root / "a/b/c");
  fs::create_directories(root / "a/.git");
  fs::create_directories(root / "w/x");
  // A linked worktree has a .git file instead of a directory, and it must mark a root too.
  std::ofstream(root / "w/.git") << "gitdir: elsewhere\n";
  EXPECT_EQ(repoRootOf((root / "a/b/c").string()), (root / "a").string());
  EXPECT_EQ(repoRootOf((root / "w/x").string()), (root / "w").string());
  // Neither "/" nor "" enters the loop, so both give no root.
  EXPECT_EQ(repoRootOf("/"), "");
  EXPECT_EQ(repoRootOf(""), "");
  fs::remove_all(root);

  ui::Doc doc;
  // The trailing newlines must go, while the line breaks inside the text stay.
  doc.Add(ui::rawBlock("{\n  \"a\": 1\n}\n\n"));
  EXPECT_EQ(ui::testing::Plain(doc), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace guardcmd
