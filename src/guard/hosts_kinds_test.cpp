// Which surfaces produce what a rule's action pattern names: the support levels are
// worked out from kind sets, which must agree with matching every kind glob by glob.
#include <gtest/gtest.h>

#include "guard/guard.h"
#include "guard/hosts.h"

namespace guard {
namespace {

// The definition, kind by kind: some known kind that the rule's pattern names and that
// one of the surface's globs matches.
bool ProducesByMatching(const std::vector<std::string>& surface, const std::string& action) {
  for (const std::string& kind : KnownKinds()) {
    if (!AnyGlob(action, kind)) continue;
    for (const std::string& g : surface) {
      if (g == "*" || DeepMatch(g, kind)) return true;
    }
  }
  return false;
}

TEST(HostKinds, SurfaceProducesAgreesWithMatchingEachKind) {
  const std::vector<std::vector<std::string>> surfaces = {
      {"git.*", "gh.*", "shell.*", "sonar.*", "guard.self", "file.write", "file.read"},
      {"file.write"},
      {"mcp.call"},
      {"data.secret", "data.personal"},
      {"*"},
      {"*.read"},
      {"g?t.push"},
      {"git.*push"},
      {"sh*ell*"},
      {""},
      {"git."},
      {"file.write|mcp.call"},  // a surface glob is one glob: the bar is no alternative
      {},
  };
  const std::vector<std::string> actions = {
      "git.push", "git.*", "git.", "git", "*", "file.write|git.push", "web.fetch", "web.fetch|mcp.call",
      "|file.read", "file.read|", "||", "", "?it.push", "gi?.*", "*.secret", "data.*|shell.unparsed",
      "shell.unparsed|shell.rm_recursive|file.write", "*push*", "git.push*", "**", "mcp.call?", "Git.push",
  };
  for (const auto& surface : surfaces) {
    for (const std::string& action : actions) {
      std::string globs;
      for (const std::string& g : surface) globs += "[" + g + "]";
      EXPECT_EQ(SurfaceProduces(surface, action), ProducesByMatching(surface, action))
          << "surface " << globs << " action " << action;
    }
  }
}

Rule KindRule(std::string action, std::string verdict) {
  Rule r;
  r.id = "r";
  r.action = std::move(action);
  r.verdict = std::move(verdict);
  return r;
}

TEST(HostKinds, LevelsOfWildcardPatterns) {
  struct Case {
    std::string action, verdict;
    std::string claude, cursor;
    std::string cursor_why;
  };
  const std::vector<Case> cases = {
      // A family reaches the shell surface only, which can ask everywhere.
      {"git.*", "ask", "enforced", "enforced", ""},
      // A family past the dot: file.write and file.read, for neither of which Cursor can ask.
      {"file.*", "ask", "enforced", "stop-only",
       "Cursor cannot ask in preToolUse (Write, Delete), beforeReadFile; the guard stops it there instead"},
      // "?" takes one byte: file.read, not file.write.
      {"file.????", "ask", "enforced", "stop-only",
       "Cursor cannot ask in beforeReadFile; the guard stops it there instead"},
      {"*.read", "deny", "enforced", "enforced", ""},
      // A prefix of a kind is not the kind.
      {"file.writ", "ask", "advisory", "advisory", "no host produces the action file.writ; the rule never fires"},
      {"web.*|git.push", "ask", "enforced", "enforced", ""},
      {"|", "ask", "advisory", "advisory", "no host produces the action |; the rule never fires"},
  };
  const auto& hosts = Hosts();
  for (const Case& c : cases) {
    const Rule rule = KindRule(c.action, c.verdict);
    EXPECT_EQ(Support(hosts[0], rule).level, c.claude) << c.action;
    const RuleSupport cursor = Support(hosts[1], rule);
    EXPECT_EQ(cursor.level, c.cursor) << c.action;
    EXPECT_EQ(cursor.why, c.cursor_why) << c.action;
  }
}

}  // namespace
}  // namespace guard
