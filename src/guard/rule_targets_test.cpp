// The targets `guard rules` shows for the built-in rules that test paths in code: every
// path shown is one the rule refuses, for each home it looks at.
#include <gtest/gtest.h>

#include "guard/guard.h"
#include "guard/rule_targets.h"

namespace guard {
namespace {

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t bar; (bar = s.find('|', at)) != std::string::npos; at = bar + 1) out.push_back(s.substr(at, bar - at));
  out.push_back(s.substr(at));
  return out;
}

// A concrete path the glob names: "*" as a folder under the home, or a file name.
std::string Instance(std::string glob, const std::string& home) {
  if (glob.starts_with("*/")) glob = home + "/project" + glob.substr(1);
  if (glob.ends_with("*")) glob = glob.substr(0, glob.size() - 1) + ".tmp";
  return glob;
}

struct RuleTargets : ::testing::Test {
  HomeFunc saved = HomeLookup();
  void SetUp() override { HomeLookup() = [] { return std::optional<std::string>("/sys/home"); }; }
  void TearDown() override { HomeLookup() = saved; }
};

TEST_F(RuleTargets, EveryShownPathIsOneTheRuleRefuses) {
  const std::string home = "/home/dev";
  struct Case {
    const char* id;
    const char* kind;
    std::vector<std::string> must_show;
  };
  const Case cases[] = {
      {"guard.no-read-credentials", "file.read",
       {"/home/dev/.tessarin/credentials*", "/home/dev/.tessarin/.keyseed", "/sys/home/.tessarin/credentials*",
        "/home/dev/.config/velmora/telemetry.json"}},
      {"guard.protect-hooks", "shell.rm_recursive",
       {"*/.claude/settings.json", "/etc/claude-code/managed-settings.json", "*/.cursor/hooks.json",
        "*/.factory/settings.json", "*/.tessarin/guard", "*/.tessarin/guard/*"}},
  };
  std::vector<Rule> builtins = Builtins(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto rule = std::find_if(builtins.begin(), builtins.end(), [&](const Rule& r) { return r.id == c.id; });
    ASSERT_NE(rule, builtins.end());
    ASSERT_TRUE(rule->where.empty() && rule->match);  // what it refuses lies in its code alone
    Conditions shown = BuiltinTargets(c.id, home);
    ASSERT_EQ(shown.size(), 1u);
    std::vector<std::string> paths = Split(shown["path"]);
    for (const std::string& want : c.must_show) {
      EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want << " in " << shown["path"];
    }
    for (const std::string& glob : paths) {
      Action a{c.kind, {{"path", Instance(glob, home)}}};
      EXPECT_TRUE(rule->match(a)) << a.Get("path");
    }
  }
  // A file next to them is no target.
  auto secrets = std::find_if(builtins.begin(), builtins.end(), [](const Rule& r) { return r.id == "guard.no-read-credentials"; });
  EXPECT_FALSE(secrets->match(Action{"file.read", {{"path", home + "/.tessarin/config.yaml"}}}));
  // Rules that say what they match in their conditions show nothing more.
  EXPECT_TRUE(BuiltinTargets("guard.no-edit-cli-config", home).empty());
  EXPECT_TRUE(BuiltinTargets("team.no-force-push", home).empty());
}

}  // namespace
}  // namespace guard
