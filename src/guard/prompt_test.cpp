// The prompt check: block, resend with the marker, harness reports, and what is logged.
#include <gtest/gtest.h>

#include "guard/check_testutil.h"
#include "guard/prompt.h"

namespace guard {
namespace {

using testing::Events;

constexpr const char* kKey = "AKIAIOSFODNN7EXAMPLE";

TEST(PromptMarker, FirstOrLastWordOnly) {
  struct Case {
    std::string prompt;
    bool want;
  };
  const std::vector<Case> cases = {
      {"deploy nosecretcheck", true},    {"NoSecretCheck deploy", true}, {"deploy nosecretcheck.", true},
      {"deploy (nosecretcheck)", true},  {"deploy \"nosecretcheck\"!", true}, {"`nosecretcheck` x", true},
      {"deploy nosecretcheck now", false}, {"", false},                  {"   ", false},
      {"nosecretchecks x", false},       {"x\tnosecretcheck\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasResendMarker(c.prompt), c.want) << c.prompt;
}

TEST(PromptEnvelope, OnlyHarnessBlocksSeparatedByWhiteSpace) {
  struct Case {
    std::string prompt;
    bool want;
  };
  const std::vector<Case> cases = {
      {"<task-notification>done</task-notification>", true},
      {"  <task-notification id=\"1\">x</task-notification>\n<agent-message>y</agent-message> ", true},
      {"hi <task-notification>x</task-notification>", false},
      {"<task-notification>x</task-notification> and more", false},
      {"<agent-messages>x</agent-messages>", false},
      {"<agent-message>x", false},
      {"<agent-message", false},
      {"", false},
      {"<agent-message>a</agent-message>b<agent-message>c</agent-message>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHarnessEnvelope(c.prompt), c.want) << c.prompt;
}

class PromptTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  testing::TestClock clock;
  ScopedScanner fake{testing::FakeScan};

  PromptResult Check(const std::string& prompt) {
    PromptContext ctx;
    ctx.session = "s1";
    ctx.mode = "default";
    ctx.clock = clock.fn();
    return CheckPrompt(home, prompt, "/w", clock.now, ctx);
  }
};

TEST_F(PromptTest, ASecretIsHeldBackByTheDefaultRule) {
  auto r = Check(std::string("deploy with key ") + kKey + " to prod");
  EXPECT_TRUE(r.block);
  EXPECT_TRUE(r.reason.starts_with("Tessarin guard held this prompt back before it was sent. It contains: AWS access "
                                   "key ID at characters 17–36.\n[guard.secrets] "))
      << r.reason;
  EXPECT_TRUE(r.reason.ends_with("send it again with the word nosecretcheck at the start or end.")) << r.reason;
  auto ev = Events(home);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["tool"], "prompt");
  EXPECT_EQ(ev[0]["verdict"], "ask");
  EXPECT_EQ(ev[0]["kinds"], lib::json::Parse(R"(["data.secret"])").value());
  EXPECT_EQ(ev[0]["findings"], lib::json::Parse(R"({"aws_access_key":1})").value());
  EXPECT_EQ(lib::testing::ReadText(EventsPath(home)).find(kKey), std::string::npos) << "the value is never logged";
  EXPECT_EQ(lib::testing::ReadText(EventsPath(home)).find("deploy"), std::string::npos);
}

TEST_F(PromptTest, TheMarkerSendsAnAskedPromptAndCountsItApproved) {
  auto r = Check(std::string("deploy with key ") + kKey + " to prod nosecretcheck.");
  EXPECT_FALSE(r.block);
  EXPECT_EQ(r.message, "Tessarin guard: sent as you asked, with AWS access key ID at characters 17–36.");
  auto ev = Events(home);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["ev"], "pre");
  std::string id = ev[0]["tool_use_id"].get<std::string>();
  ASSERT_EQ(id.size(), 7u + 16u);
  EXPECT_TRUE(id.starts_with("prompt:"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(lib::json::Dump(ev[1]),
            R"({"ts":"2027-01-15T08:00:00Z","ev":"post","tool_use_id":")" + id + R"(","session":"s1","tool":"prompt"})");
}

TEST_F(PromptTest, ADenyHoldsEvenWithTheMarkerAndForHarnessReports) {
  testing::WriteRules(home, "rules: [{id: no.secrets, action: data.secret, verdict: deny, say: never}]\n");
  for (const std::string& p : {std::string("nosecretcheck ") + kKey,
                               std::string("<task-notification>") + kKey + "</task-notification>"}) {
    auto r = Check(p);
    EXPECT_TRUE(r.block) << p;
    EXPECT_NE(r.reason.find("\n[no.secrets] never\n"), std::string::npos) << r.reason;
    EXPECT_TRUE(r.reason.ends_with(
        "\nRemove it and send the prompt again. no.secrets cannot be overridden from the prompt; if it is safe to "
        "share, run tessarin guard allow no.secrets --for 10m in your terminal first."))
        << r.reason;
  }
}

TEST_F(PromptTest, AHarnessReportPassesAnAskWithAMessage) {
  auto r = Check(std::string("<task-notification>found ") + kKey + "</task-notification>");
  EXPECT_FALSE(r.block);
  EXPECT_EQ(r.message, "Tessarin guard: a subagent or task report was passed on with AWS access key ID at characters "
                       "26–45.");
  auto ev = Events(home);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0].contains("verdict"));
}

TEST_F(PromptTest, NothingToSayLeavesNoTrace) {
  struct Case {
    std::string name, rules, prompt;
  };
  const std::vector<Case> cases = {
      {"no findings", "", "just words"},
      {"all allowed", "allow_values: [\"AKIA*\"]\n", std::string("key ") + kKey},
      {"personal data without a rule", "", "mail bob@example.com"},
  };
  for (const auto& c : cases) {
    lib::testing::TempDir h;
    home = h.str();
    if (!c.rules.empty()) testing::WriteRules(home, c.rules);
    auto r = Check(c.prompt);
    EXPECT_FALSE(r.block) << c.name;
    EXPECT_EQ(r.message, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(EventsPath(home))) << c.name;
  }
}

TEST_F(PromptTest, UnreadableRulesHoldBackUnlessResent) {
  testing::WriteRules(home, "allow_values: [\"*?*\"]\n");
  auto r = Check(std::string("key ") + kKey);
  EXPECT_TRUE(r.block);
  EXPECT_TRUE(r.reason.starts_with("Tessarin guard could not read its rules (" + home)) << r.reason;
  EXPECT_TRUE(r.reason.ends_with(
      "). Fix the file, then run tessarin guard rules to check it. To send this prompt anyway, send it again with "
      "the word nosecretcheck at the start or end."))
      << r.reason;
  auto resent = Check(std::string("key ") + kKey + " nosecretcheck");
  EXPECT_FALSE(resent.block);
  EXPECT_EQ(resent.message, "");
  auto ev = Events(home);
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) {
    EXPECT_EQ(e["ev"], "error");
    EXPECT_TRUE(e["err"].get<std::string>().starts_with("rules: ")) << e;
  }
}

TEST_F(PromptTest, DetailsFollowTheDecisionsMatches) {
  testing::WriteRules(home, "rules: [{id: pii, action: data.personal, verdict: ask, say: personal}]\n");
  auto r = Check("bob@example.com, ann@corp.example and +1 415 555 0100");
  EXPECT_TRUE(r.block);
  EXPECT_TRUE(r.reason.starts_with(
      "Tessarin guard held this prompt back before it was sent. It contains: 2 × email address at characters 1–15; "
      "characters 18–33; phone number at characters 39–53.\n[pii] personal\nRemove it"))
      << r.reason;
}

}  // namespace
}  // namespace guard
