// The host support table.
#include <gtest/gtest.h>

#include "guard/hosts.h"

namespace guard {
namespace {

Rule HostRule(std::string id, std::string action, std::string verdict) {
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
      {HostRule("w", "file.write", "ask"), "enforced", "stop-only", "enforced",
       "Cursor cannot ask in preToolUse (Write, Delete); the guard stops it there instead"},
      {HostRule("r", "file.read", "ask"), "enforced", "stop-only", "enforced",
       "Cursor cannot ask in beforeReadFile; the guard stops it there instead"},
      {HostRule("pw", "git.push|file.write", "ask"), "enforced", "stop-only", "enforced",
       "Cursor cannot ask in preToolUse (Write, Delete); the guard stops it there instead"},
      {HostRule("dw", "file.write", "deny"), "enforced", "enforced", "enforced", ""},
      {HostRule("web", "web.fetch", "ask"), "advisory", "advisory", "advisory",
       "no host produces the action web.fetch; the rule never fires"},
      {HostRule("pd", "data.personal", "ask"), "enforced", "enforced", "enforced", ""},
      {HostRule("mcp", "mcp.call", "ask"), "enforced", "enforced", "enforced", ""},
      {HostRule("any", "*", "ask"), "enforced", "stop-only", "enforced",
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
  RuleSupport s = Support(narrow, HostRule("p", "git.push", "deny"));
  EXPECT_EQ(s.level, "advisory");
  EXPECT_EQ(s.why, "Narrow never shows the guard a git.push action");
  EXPECT_EQ(lib::json::Dump(ToJSON(Support(narrow, HostRule("m", "mcp.call", "ask")))),
            R"({"rule":"m","level":"enforced"})");
}

TEST(HostSupport, NotFullyEnforcedSortedById) {
  auto list = NotFullyEnforced(Hosts()[1], {HostRule("z", "file.read", "ask"), HostRule("ok", "git.push", "ask"),
                                            HostRule("a", "web.fetch", "deny")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].rule, "a");
  EXPECT_EQ(list[1].rule, "z");
  // Stopping what it cannot read is the fail-closed rule's answer on a host that cannot
  // ask; it does not make the installation partial.
  EXPECT_TRUE(NotFullyEnforced(Hosts()[1], {HostRule(std::string(kUnreadableRule), "shell.unparsed", "ask")}).empty());
}

}  // namespace
}  // namespace guard
