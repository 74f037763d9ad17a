// The host support table, and reading the agents' settings for the guard's hooks.
#include <gtest/gtest.h>

#include "guard/hosts.h"

namespace guard {
namespace {

Rule R(std::string id, std::string action, std::string verdict) {
  Rule r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.verdict = std::move(verdict);
  return r;
}

TEST(HostSupport, LevelsPerHost) {
  struct Case {
    Rule rule;
    std::string claude, cursor, droid;
    std::string cursor_why;
  };
  const std::vector<Case> cases = {
      {R("w", "file.write", "ask"), "enforced", "stop-only", "enforced",
       "Cursor cannot ask in preToolUse (Write, Delete); the guard stops it there instead"},
      {R("r", "file.read", "ask"), "enforced", "stop-only", "enforced",
       "Cursor cannot ask in beforeReadFile; the guard stops it there instead"},
      {R("pw", "git.push|file.write", "ask"), "enforced", "stop-only", "enforced",
       "Cursor cannot ask in preToolUse (Write, Delete); the guard stops it there instead"},
      {R("dw", "file.write", "deny"), "enforced", "enforced", "enforced", ""},
      {R("web", "web.fetch", "ask"), "advisory", "advisory", "advisory",
       "no host produces the action web.fetch; the rule never fires"},
      {R("pd", "data.personal", "ask"), "enforced", "enforced", "enforced", ""},
      {R("mcp", "mcp.call", "ask"), "enforced", "enforced", "enforced", ""},
      {R("any", "*", "ask"), "enforced", "stop-only", "enforced",
       "Cursor cannot ask in preToolUse (Write, Delete), beforeReadFile; the guard stops it there instead"},
  };
  const auto& hosts = Hosts();
  ASSERT_EQ(hosts.size(), 3u);
  for (const Case& c : cases) {
    EXPECT_EQ(Support(hosts[0], c.rule).level, c.claude) << c.rule.id;
    RuleSupport cursor = Support(hosts[1], c.rule);
    EXPECT_EQ(cursor.level, c.cursor) << c.rule.id;
    EXPECT_EQ(cursor.why, c.cursor_why) << c.rule.id;
    EXPECT_EQ(Support(hosts[2], c.rule).level, c.droid) << c.rule.id;
  }
}

TEST(HostSupport, AHostThatNeverShowsTheActionIsAdvisory) {
  HostInfo narrow{"x", "Narrow", {{{"mcp.call"}, "mcp", true}}, {}};
  RuleSupport s = Support(narrow, R("p", "git.push", "deny"));
  EXPECT_EQ(s.level, "advisory");
  EXPECT_EQ(s.why, "Narrow never shows the guard a git.push action");
  EXPECT_EQ(lib::json::Dump(ToJSON(Support(narrow, R("m", "mcp.call", "ask")))),
            R"({"rule":"m","level":"enforced"})");
}

TEST(HostSupport, NotFullyEnforcedSortedById) {
  auto list = NotFullyEnforced(Hosts()[1], {R("z", "file.read", "ask"), R("ok", "git.push", "ask"),
                                            R("a", "web.fetch", "deny")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].rule, "a");
  EXPECT_EQ(list[1].rule, "z");
}

TEST(InstalledHooks, ClaudeCodeMarks) {
  auto m = installed::Claude(R"({"hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[{"command":"/bin/x guard hook"}]}],
    "UserPromptSubmit":[{"hooks":[{"command":" /bin/x guard hook --no-intent "}]}],
    "PostToolUse":[{"matcher":"Read|Edit","hooks":[{"command":"/bin/x guard hook"}]}]}})");
  EXPECT_TRUE(m.guard);
  EXPECT_TRUE(m.prompt);
  EXPECT_FALSE(m.intent);
  EXPECT_FALSE(m.provenance);
  EXPECT_TRUE(m.read_approvals);
  EXPECT_FALSE(m.grep_nudge);

  auto other = installed::Claude(R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"x guard hook --host cursor"}]}]}})");
  EXPECT_FALSE(other.guard);
  EXPECT_FALSE(installed::Claude("not json").guard);
}

TEST(InstalledHooks, CursorAndDroid) {
  auto c = installed::Cursor(R"({"hooks":{"sessionStart":[{"command":"t guard hook --host cursor"}],
    "afterShellExecution":[{"command":"t guard hook --host cursor"}]}})");
  EXPECT_FALSE(c.installed);
  EXPECT_TRUE(c.session_start);

  const char* nested = R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"t guard hook --host droid"}]}],
    "PostToolUse":[{"matcher":"Execute","hooks":[{"command":"t guard hook --host droid"}]}]}})";
  auto d = installed::Droid(nested);
  EXPECT_TRUE(d.pre_tool);
  EXPECT_FALSE(d.after_read);
  auto top = installed::Droid(R"({"UserPromptSubmit":[{"hooks":[{"command":"t guard hook --host droid"}]}],
    "PostToolUse":[{"hooks":[{"command":"t guard hook --host droid"}]}]})");
  EXPECT_FALSE(top.pre_tool);
  EXPECT_TRUE(top.prompts);
  EXPECT_TRUE(top.after_read);
}

TEST(InstalledHooks, ExecutablesAndMatchers) {
  struct Case {
    std::string command, want;
  };
  for (const Case& c : std::vector<Case>{{"/usr/bin/tessarin guard hook", "/usr/bin/tessarin"},
                                         {"'/opt/my tools/it'\\''s' guard hook --host cursor", "/opt/my tools/it's"},
                                         {"\"/opt/a b\" guard hook --no-intent", "/opt/a b"},
                                         {"guard hook", ""},
                                         {"/bin/t guard hook extra", ""},
                                         {"/bin/t guard hooks", ""}}) {
    EXPECT_EQ(installed::HookExecutable(c.command), c.want) << c.command;
  }
  EXPECT_EQ(installed::HookExecutables(R"({"a":[{"command":"/x guard hook"},{"command":"/x guard hook --host droid"}],
                                           "b":{"command":"/y guard hook --host cursor"}})"),
            (std::vector<std::string>{"/x", "/y"}));
  EXPECT_TRUE(installed::MatcherCovers("", "Read"));
  EXPECT_TRUE(installed::MatcherCovers("mcp__.*", "mcp__a__b"));
  EXPECT_FALSE(installed::MatcherCovers("Read", "ReadFile"));
  EXPECT_FALSE(installed::MatcherCovers("(", "("));
}

}  // namespace
}  // namespace guard
