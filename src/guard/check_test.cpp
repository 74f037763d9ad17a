// The check of one call, its "pre" record, and the fault guard around it.
#include <stdexcept>

#include <gtest/gtest.h>

#include "guard/check.h"
#include "guard/check_testutil.h"

namespace guard {
namespace {

using testing::At;
using testing::Events;

Rule AskRule(std::string id, std::string action) {
  Rule r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.verdict = "ask";
  r.say = "s";
  return r;
}

Action DataAction(std::string kind, std::string count) {
  return Action{"data.personal", {{"kind", std::move(kind)}, {"count", std::move(count)}, {"at", "characters 1–2"}}};
}

class RecordTest : public ::testing::Test {
 protected:
  lib::testing::TempDir home;
  testing::TestClock clock;
  lib::Time start = At(1'800'000'000);
  CallRecord call{"", "s1", "Bash", "t1", "default"};

  void Rec(const std::vector<Action>& actions, const Decision& d, const std::string& verdict) {
    Record(home.str(), start, clock.fn(), actions, call, d, verdict);
  }
};

TEST_F(RecordTest, NothingToJudgeLeavesNoTrace) {
  Rec({}, {}, "");
  EXPECT_TRUE(Events(home.str()).empty());
}

TEST_F(RecordTest, ActionsWithoutMatchesGiveKindsOnly) {
  clock.now = start.Add(std::chrono::microseconds(1900));
  Rec({Action{"file.read", {{"path", "/a"}}}, Action{"file.read", {{"path", "/b"}, {"repo", "o/r"},
                                                                    {"current_branch", "dev"}}}},
      {}, "");
  auto ev = Events(home.str());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(lib::json::Dump(ev[0]),
            R"({"ts":"2027-01-15T08:00:00Z","ev":"pre","tool_use_id":"t1","session":"s1","tool":"Bash",)"
            R"("kinds":["file.read","file.read"],"repo":"o/r","branch":"dev","mode":"default","ms":1})");
}

TEST_F(RecordTest, MatchesSortedIntoRulesExceptedRememberedShadowAndFindings) {
  clock.now = start.Add(std::chrono::microseconds(900));
  Action email = DataAction("email", "3");
  Action phone = DataAction("phone", "x");
  Action unmatched = DataAction("jwt", "2");
  Decision d;
  d.verdict = "ask";
  d.matches.push_back({AskRule("r.ask", "data.personal"), email, false, std::nullopt, false});
  d.matches.push_back({AskRule("r.ask", "data.personal"), phone, false, std::nullopt, false});
  d.matches.push_back({AskRule("r.exc", "data.personal"), email, true, std::nullopt, false});
  d.matches.push_back({AskRule("r.rem", "data.personal"), email, false, std::nullopt, true});
  Rule shadow = AskRule("r.shadow", "data.personal");
  shadow.shadow = true;
  d.shadow.push_back({shadow, email, false, std::nullopt, false});
  Rec({email, phone, unmatched}, d, "ask");
  auto ev = Events(home.str());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["rules"], lib::json::Parse(R"(["r.ask","r.ask"])").value());
  EXPECT_EQ(ev[0]["excepted"], lib::json::Parse(R"(["r.exc"])").value());
  EXPECT_EQ(ev[0]["remembered"], lib::json::Parse(R"(["r.rem"])").value());
  EXPECT_EQ(ev[0]["shadow"], lib::json::Parse(R"(["r.shadow"])").value());
  EXPECT_EQ(ev[0]["findings"], lib::json::Parse(R"({"email":3,"phone":0})").value())
      << "unmatched data adds nothing; a count that is not a number reads as 0";
  EXPECT_EQ(ev[0]["verdict"], "ask");
  EXPECT_FALSE(ev[0].contains("ms")) << "under a millisecond";
}

TEST(Check, LoadErrorGivesNoDecision) {
  lib::testing::TempDir home;
  testing::WriteRules(home.str(), "rules: [");
  auto d = Check(home.str(), "", {Action{"file.write", {{"path", "/a"}}}}, At(0));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Message().starts_with(home.str() + "/.tessarin/guard/rules.yaml: ")) << d.error().Message();
  EXPECT_EQ(RulesErrorReason(lib::Err("x: y")),
            "Tessarin guard could not read its rules (x: y). Fix the file, then run tessarin guard rules to check it.");
}

TEST(Check, AllowValuesApplyBeforeEvaluation) {
  lib::testing::TempDir home;
  testing::WriteRules(home.str(), "allow_values: [\"AKIA*\"]\n");
  ScopedScanner fake(testing::FakeScan);
  std::string text = "AKIAIOSFODNN7EXAMPLE";
  auto actions = DataActions(Locate(text, Scanner()(text), ""), {{"via", "prompt"}});
  auto d = Check(home.str(), "", actions, At(0));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->verdict, "");
  testing::WriteRules(home.str(), "rules: []\n");
  EXPECT_EQ(Check(home.str(), "", actions, At(0))->verdict, "ask") << "the default secrets rule";
}

TEST(Check, RecoverCheckTurnsAThrowIntoAnAskAndAnErrorLine) {
  lib::testing::TempDir home;
  std::string asked;
  bool ok = RecoverCheck(home.str(), At(5), "cursor", [&](const std::string& r) { asked = r; },
                         [] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(asked, kCouldNotCheck);
  auto ev = Events(home.str());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(lib::json::Dump(ev[0]), R"({"ts":"1970-01-01T00:00:05Z","ev":"error","host":"cursor","err":"panic: boom"})");
  EXPECT_TRUE(RecoverCheck(home.str(), At(5), "", [&](const std::string&) { FAIL(); }, [] {}));
}

class CheckCallTest : public ::testing::Test {
 protected:
  lib::testing::TempDir home;
  testing::TestClock clock;
  lib::json::Value input = lib::json::Value::object();

  CheckAnswer Run(const std::string& tool, RepoResolver resolver = nullptr, std::string mode = "default") {
    HookEnv env{home.str(), clock.fn(), std::move(resolver), nullptr};
    ToolCall call{"claude-code", "", tool, &input, "/work", "s1", std::move(mode), "t1", {}};
    return CheckToolCall(env, clock.now, call);
  }
};

TEST_F(CheckCallTest, AFaultInsideTheCheckAsks) {
  input["file_path"] = "/work/a.txt";
  auto a = Run("Write", [](const std::string&) -> std::pair<std::string, std::string> {
    throw std::runtime_error("resolver broke");
  });
  EXPECT_EQ(a.verdict, "ask");
  EXPECT_EQ(a.reason, kCouldNotCheck);
  auto ev = Events(home.str());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["err"], "panic: resolver broke");
}

TEST_F(CheckCallTest, RulesThatDoNotLoadAskWithTheNoticeAndLogNoPre) {
  testing::WriteRules(home.str(), "rules: [{id: x}]\n");
  input["file_path"] = "/work/a.txt";
  HookEnv env{home.str(), clock.fn(), nullptr, [](const std::string& s) { return "notice for " + s; }};
  ToolCall call{"claude-code", "", "Write", &input, "/work", "s1", "default", "t1", {}};
  auto a = CheckToolCall(env, clock.now, call);
  EXPECT_EQ(a.verdict, "ask");
  EXPECT_TRUE(a.reason.starts_with("Tessarin guard could not read its rules (" + home.str())) << a.reason;
  EXPECT_EQ(a.message, "notice for s1");
  auto ev = Events(home.str());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["ev"], "error");
  EXPECT_TRUE(ev[0]["err"].get<std::string>().starts_with("rules: " + home.str())) << ev[0];
}

TEST_F(CheckCallTest, ProjectRulesComeFromTheRepositoryRootOnlyWithAResolver) {
  lib::testing::TempDir repo;
  testing::WriteFile(repo.str() + "/.git/HEAD", "ref: refs/heads/main\n");
  testing::WriteFile(repo.str() + "/.tessarin/guard.yaml",
                     "rules: [{id: p.read, action: file.read, verdict: deny, say: no}]\n");
  input["file_path"] = repo.str() + "/sub/x";
  HookEnv env{home.str(), clock.fn(), nullptr, nullptr};
  ToolCall call{"claude-code", "", "Read", &input, repo.str() + "/sub", "s1", "default", "t1", {}};
  EXPECT_EQ(CheckToolCall(env, clock.now, call).verdict, "");
  env.resolver = [](const std::string&) { return std::pair<std::string, std::string>{"o/r", "main"}; };
  auto a = CheckToolCall(env, clock.now, call);
  EXPECT_EQ(a.verdict, "deny");
  EXPECT_EQ(RepoRoot(repo.str() + "/sub/deeper"), repo.str());
  EXPECT_EQ(RepoRoot(""), "");
}

}  // namespace
}  // namespace guard
