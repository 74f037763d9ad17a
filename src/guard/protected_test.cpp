// The protected targets: path and glob tests, the built-in rule, edits of shared
// settings files, and the writes of commands and inline scripts.
#include <filesystem>

#include <gtest/gtest.h>

#include "guard/dirlook.h"
#include "guard/rules.h"
#include "guard/testutil.h"
#include "lib/json.h"

namespace guard {
namespace {

// The system's home is /home/u in these tests unless a fixture sets a real one.
class Protected : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = HomeLookup();
    HomeLookup() = [this] { return std::optional<std::string>(sys_home); };
  }
  void TearDown() override { HomeLookup() = saved_; }

  std::string sys_home = "/home/u";
  HomeFunc saved_;
};

std::string HitPath(std::string_view path) {
  auto hit = ProtectedHit(path, {"/home/u"});
  return hit ? hit->path : "-";
}

TEST_F(Protected, PathsAndTheirSpellings) {
  struct Case {
    std::string path, row;
  };
  const std::vector<Case> cases = {
      {"/home/u/.claude/settings.json", ".claude/settings.json"},
      {"/home/u//.claude/settings.json", ".claude/settings.json"},
      {"/home/u/./.claude/settings.json", ".claude/settings.json"},
      {"/home/u/x/../.claude/settings.json", ".claude/settings.json"},
      {"/home/u/.claude/settings.json/", ".claude/settings.json"},
      {"~/.claude/settings.json", ".claude/settings.json"},
      {"$HOME/.claude/settings.json", ".claude/settings.json"},
      {"${HOME}/.claude/settings.json", ".claude/settings.json"},
      {"/w/$HOME/.cursor/hooks.json", ".cursor/hooks.json"},
      {"/w/~/.factory/settings.json", ".factory/settings.json"},
      {"/w/p/~", ".claude/settings.json"},  // the home itself
      {"/home/u/p/.claude/settings.local.json", ".claude/settings.local.json"},
      {"/home/u/.claude", ".claude/settings.json"},  // a parent directory
      {"/home/u/p/.factory/hooks", ".factory/hooks/hooks.json"},
      {"/home/u", ".claude/settings.json"},
      {"/home", ".claude/settings.json"},
      {"/", ".claude/settings.json"},
      {"/etc", "/etc/claude-code/managed-settings.json"},
      {"/etc/cursor/hooks.json", "/etc/cursor/hooks.json"},
      {"/etc/cursor/hooks.json.bak", "-"},
      // The rows that begin with "/": each of their spellings and parents, and paths that
      // share only a first byte or a first element with them.
      {"/etc/", "/etc/claude-code/managed-settings.json"},
      {"/etc/cursor", "/etc/cursor/hooks.json"},
      {"/etc/cursor/hooks.json/", "/etc/cursor/hooks.json"},
      {"/home/u/../../etc/cursor", "/etc/cursor/hooks.json"},
      {"$HOME/../../etc/factory/settings.json", "/etc/factory/settings.json"},
      {"/Library", "/Library/Application Support/ClaudeCode/managed-settings.json"},
      {"/Library/Application Support/Factory", "/Library/Application Support/Factory/settings.json"},
      {"/Library/Application Support/Cursor/hooks.json", "/Library/Application Support/Cursor/hooks.json"},
      {"/e", "-"},
      {"/etcx", "-"},
      {"/etc/cursorx/hooks.json", "-"},
      {"/Etc/cursor/hooks.json", "-"},
      {"/library/Application Support/Factory/settings.json", "-"},
      {"etc/cursor/hooks.json", "-"},
      {"/srv/etc/cursor/hooks.json", "-"},
      {"/home/u/.tessarin/guard/deep/x", ".tessarin/guard"},
      {"/srv/p/.tessarin/guard.yaml", ".tessarin/guard.yaml"},
      {"/home/u/.claudex", "-"},
      // Rows found by one element of a path, and near misses.
      {"/srv/p/.factory", ".factory/hooks.json"},
      {"/srv/p/hooks", "-"},
      {"/srv/p/settings.json", "-"},
      {"/srv/p/.claude.json", ".claude.json"},
      {"/srv/p/.tessarin", ".tessarin/guard"},
      {"/srv/p/.tessarin/guard", ".tessarin/guard"},
      {"/srv/p/.tessarin/guardian", "-"},
      {"/srv/p/x/.tessarin/guard/y/z", ".tessarin/guard"},
      {"/Library/Application Support", "/Library/Application Support/ClaudeCode/managed-settings.json"},
      {"/home/u/p/README.md", "-"},
      {"/opt/x/bin/tessarin", "tessarin"},
      {"/tmp/$(which tessarin)", "tessarin"},
      {"/tmp/`command -v tessarin`/x", "tessarin"},
      // Globs: a glob covers the file or one of its parents; "*" skips dot names.
      {"/home/u/*", "-"},
      {"/home/u/.c*", ".claude/settings.json"},
      {"/home/u/.cursor/hooks.[jx]son", ".cursor/hooks.json"},
      {"/home/u/.cursor/hooks.[^j]son", "-"},
      {"/srv/*/.factory/hooks/hooks.json", ".factory/hooks/hooks.json"},
      {"/srv/*/.tessarin/guard/*/x", ".tessarin/guard"},
      {"/srv/*/.cursor", ".cursor/hooks.json"},
      {"/srv/*/.cursorx", "-"},
      {"/srv/*/.claude/settings.json", ".claude/settings.json"},
      {"/srv/p/.factory/hooks/*.json", ".factory/hooks/hooks.json"},
      {"/etc/*/hooks.json", "/etc/cursor/hooks.json"},
      {"/home/u/.tessarin/guard/*", ".tessarin/guard"},
  };
  for (const auto& c : cases) EXPECT_EQ(HitPath(c.path), c.row) << c.path;
}

TEST_F(Protected, HomeExpansionAndNamePatterns) {
  const std::vector<std::string> homes = {"/first", "/last"};
  EXPECT_EQ(ExpandHome("${HOME}/a/$HOME/b", homes), "/last/a/$HOME/b");
  EXPECT_EQ(ExpandHome("/w/$HOME/../etc", homes), "/etc");
  EXPECT_EQ(ExpandHome("/x/~", homes), "/last");
  EXPECT_EQ(ExpandHome("/x/~/a/../b", homes), "/last/b");
  EXPECT_EQ(ExpandHome("~user/x", homes), "~user/x");
  EXPECT_EQ(ExpandHome("$HOME/x", {}), "$HOME/x");

  struct Case {
    std::string pattern, name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*", "abc", true},          {"a?c", "abc", true},      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},      {"[^a-c]x", "bx", false},  {"[^a-c]x", "dx", true},
      {"\\*", "*", true},          {"\\*", "a", false},       {"[]]", "]", true},
      {"[a-", "a", false},         {"ab\\", "ab", false},     {"*.json", "hooks.json", true},
      {"*s*n", "settings.json", true}, {"*s*n", "settings.jsox", false}, {"[z-a]", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NameMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  EXPECT_TRUE(GlobCovers("/a/.t*", "/a/.tessarin/guard/x", false));
  EXPECT_FALSE(GlobCovers("/a/.t*/guard/x/y", "/a/.tessarin/guard", false));
  EXPECT_TRUE(GlobCovers("/a/.t*/guard/x/y", "/a/.tessarin/guard", true));
}

// The built-in rule through evaluation, with the other built-ins beside it.
TEST_F(Protected, RuleRefusesWritesAndRemovals) {
  Config c{Builtins("/home/u"), {}, {}, {}};
  auto ids = [&](Action a) {
    Decision d = Evaluate(c, {std::move(a)}, lib::Time());
    std::string s;
    for (const Match& m : d.matches) s += (s.empty() ? "" : ",") + m.rule.id;
    return s;
  };
  const std::string settings = "/home/u/.claude/settings.json";
  EXPECT_EQ(ids({"file.write", {{"path", settings}}}), "guard.protect-hooks");
  EXPECT_EQ(ids({"file.write", {{"path", settings}, {"hook_settings", "unchanged"}}}), "");
  EXPECT_EQ(ids({"file.write", {{"path", settings}, {"hook_settings", "unchanged"}, {"via", "sed -i"}}}),
            "guard.protect-hooks");
  EXPECT_EQ(ids({"file.write", {{"path", "/home/u/.cursor/hooks.json"}, {"hook_settings", "unchanged"}}}),
            "guard.protect-hooks");
  EXPECT_EQ(ids({"file.write", {{"path", "/home/u/.tessarin/guard/rules.yaml"}}}), "guard.no-edit-own-files");
  EXPECT_EQ(ids({"shell.rm_recursive", {{"path", "/home/u/.tessarin/guard"}}}), "guard.protect-hooks");
  EXPECT_EQ(ids({"shell.rm_recursive", {{"path", "/home/u"}}}), "guard.protect-hooks");
  EXPECT_EQ(ids({"shell.rm_recursive", {{"path", "/etc"}}}), "guard.protect-hooks");
  EXPECT_EQ(ids({"shell.rm_recursive", {{"path", "/home/u/p/build"}}}), "");
  EXPECT_EQ(ids({"file.write", {{"path", "/srv/p/.tessarin/config.yaml"}}}), "guard.no-edit-cli-config");
  EXPECT_EQ(ids({"file.read", {{"path", settings}}}), "");
}

// A link made earlier leads an ordinary path to a protected file: the rule tests where
// the path leads.
TEST(ProtectedLinks, PathsAreTestedWhereTheirLinksLead) {
  lib::testing::TempDir home, elsewhere;
  std::filesystem::create_directories(home.str() + "/.claude");
  testing::WriteFile(home.str() + "/.claude/settings.json", "{}");
  std::filesystem::create_symlink(home.str() + "/.claude/settings.json", elsewhere.str() + "/file");
  std::filesystem::create_directory_symlink(home.str() + "/.claude", elsewhere.str() + "/dir");
  Config c{Builtins(home.str()), {}, {}, {}};
  auto ids = [&](std::string kind, std::string path) {
    Decision d = Evaluate(c, {Action{std::move(kind), {{"path", std::move(path)}, {"via", "redirect"}}}}, lib::Time());
    std::string s;
    for (const Match& m : d.matches) s += (s.empty() ? "" : ",") + m.rule.id;
    return s;
  };
  EXPECT_EQ(ids("file.write", elsewhere.str() + "/file"), "guard.protect-hooks");
  EXPECT_EQ(ids("file.write", elsewhere.str() + "/dir/settings.json"), "guard.protect-hooks") << "a new file";
  EXPECT_EQ(ids("shell.rm_recursive", elsewhere.str() + "/dir"), "guard.protect-hooks");
  EXPECT_EQ(ids("file.write", elsewhere.str() + "/plain"), "");

  // Within one call's look at directories, the links of a directory of many files come
  // from its listing: the link among them must still be found.
  DirLookScope looks;
  Config fresh{Builtins(home.str()), {}, {}, {}};
  for (int i = 0; i < 5; ++i) testing::WriteFile(elsewhere.str() + "/plain" + std::to_string(i), "x");
  std::vector<Action> many;
  for (int i = 0; i < 5; ++i) many.push_back({"file.write", {{"path", elsewhere.str() + "/plain" + std::to_string(i)}}});
  many.push_back({"file.write", {{"path", elsewhere.str() + "/file"}, {"via", "redirect"}}});
  many.push_back({"file.write", {{"path", elsewhere.str() + "/dir/settings.json"}, {"via", "redirect"}}});
  Decision d = Evaluate(fresh, many, lib::Time());
  std::vector<std::string> hit;
  for (const Match& m : d.matches) hit.push_back(m.action.Get("path"));
  EXPECT_EQ(hit, (std::vector<std::string>{elsewhere.str() + "/file", elsewhere.str() + "/dir/settings.json"}));
}

TEST_F(Protected, DetailSentence) {
  struct Case {
    Action a;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"file.write", {}}, ""},
      {{"file.write", {{"path", "/h/.cursor/mcp.json"}}},
       " (Matched /h/.cursor/mcp.json: it would change the tessarin-vaela MCP server. The developer repoints it "
       "with tessarin vaela connect --write in their own terminal.)"},
      {{"file.write", {{"path", "/h/.claude.json"}, {"via", "mv"}}},
       " (Matched /h/.claude.json: it would change the tessarin-vaela MCP server. The developer repoints it with "
       "tessarin vaela connect --write in their own terminal.)"},
      {{"file.write", {{"path", "/h/x"}, {"via", "python3.12"}}},
       " (Matched /h/x: an inline python3.12 script names it. If the script only mentions that path and writes a "
       "different file, make that edit with the Edit tool.)"},
      {{"file.write", {{"path", "/h/x"}, {"via", "sed -i"}}}, " (Matched /h/x, via sed -i.)"},
      {{"shell.rm_recursive", {{"path", "/h/x"}}}, " (Matched /h/x.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProtectedDetail(c.a), c.want) << c.a.Get("path");
}

// Edits by the agent's own tools of settings files in a real home directory.
class HookSettings : public Protected {
 protected:
  void SetUp() override {
    Protected::SetUp();
    sys_home = home.str();
  }
  testing::TempDir home;

  bool Unchanged(const std::string& rel, const std::string& before, std::string_view tool, const char* input_json) {
    std::string path = home.str() + "/" + rel;
    if (!before.empty()) testing::WriteFile(path, before);
    auto input = lib::json::Parse(input_json);
    EXPECT_TRUE(input) << input_json;
    lib::json::Value in = *input;
    in["file_path"] = path;
    auto actions = Canonicalize(tool, in, "/", nullptr);
    EXPECT_EQ(actions.size(), 1u);
    return !actions.empty() && actions[0].Get("hook_settings") == "unchanged";
  }
};

TEST_F(HookSettings, WatchedKeysDecide) {
  const std::string settings = R"({"model": "a", "hooks": {"PreToolUse": [{"command": "tessarin guard hook"}]}})";
  EXPECT_TRUE(Unchanged(".claude/settings.json", settings, "Edit", R"({"old_string": "\"a\"", "new_string": "\"b\""})"));
  EXPECT_FALSE(Unchanged(".claude/settings.json", settings, "Edit",
                         R"({"old_string": "tessarin guard hook", "new_string": "true"})"));
  EXPECT_FALSE(Unchanged(".claude/settings.json", settings, "Edit",
                         R"({"old_string": "\"model\"", "new_string": "\"disableAllHooks\": true, \"model\""})"));
  // Reordering members changes no value.
  EXPECT_TRUE(Unchanged(".claude/settings.json", R"({"a": 1, "hooks": {"x": 1, "y": 2}})", "Write",
                        R"({"content": "{\"hooks\": {\"y\": 2.0, \"x\": 1}}"})"));
  // A file that does not exist yet counts as an empty object.
  EXPECT_TRUE(Unchanged("p/.claude/settings.local.json", "", "Write", R"({"content": "{\"model\": \"x\"}"})"));
  EXPECT_FALSE(Unchanged("p2/.claude/settings.local.json", "", "Write", R"({"content": "{\"hooks\": {}}"})"));
  EXPECT_FALSE(Unchanged(".claude/settings.json", settings, "NotebookEdit", R"({"new_source": "x"})"));
  EXPECT_FALSE(Unchanged(".claude/settings.json", R"({"model": "a", "x": "a"})", "Edit",
                         R"({"old_string": "\"a\"", "new_string": "\"b\""})"));
  EXPECT_TRUE(Unchanged(".claude/settings.json", R"({"model": "a", "x": "a"})", "Edit",
                        R"({"old_string": "\"a\"", "new_string": "\"b\"", "replace_all": true})"));
  EXPECT_FALSE(Unchanged(".claude/settings.json", settings, "Write", R"({"content": "not json"})"));
  EXPECT_FALSE(Unchanged(".claude/settings.json", settings, "Write", R"({"content": "null"})"));

  const std::string claude_json =
      R"({"theme": "dark", "projects": {"/p": {"mcpServers": {"tessarin-vaela": {"command": "v"}}, "x": 1},)"
      R"( "/q": {"x": 2}}})";
  EXPECT_TRUE(Unchanged(".claude.json", claude_json, "MultiEdit",
                        R"({"edits": [{"old_string": "dark", "new_string": "light"},)"
                        R"( {"old_string": "\"x\": 2", "new_string": "\"x\": 3"}]})"));
  EXPECT_FALSE(Unchanged(".claude.json", claude_json, "MultiEdit",
                         R"({"edits": [{"old_string": "\"tessarin-vaela\"", "new_string": "\"other\""}]})"));
  EXPECT_FALSE(Unchanged(".claude.json", claude_json, "MultiEdit",
                         R"({"edits": [{"old_string": "\"/p\"", "new_string": "\"/moved\""}]})"));
  EXPECT_FALSE(Unchanged(".claude.json", claude_json, "MultiEdit",
                         R"({"edits": [{"old_string": "dark", "new_string": "light"}, "x"]})"));
  EXPECT_TRUE(Unchanged(".claude.json", claude_json, "MultiEdit", R"({"edits": []})"));
  const std::string droid = R"({"model": "m", "allowManagedHooksOnly": false, "hooks": {}})";
  EXPECT_TRUE(Unchanged(".factory/settings.json", droid, "Edit", R"({"old_string": "\"m\"", "new_string": "\"n\""})"));
  EXPECT_FALSE(Unchanged(".factory/settings.json", droid, "Edit",
                         R"({"old_string": "false", "new_string": "true"})"));
  // Hook files without watched keys are protected whole: an edit is never marked.
  EXPECT_FALSE(Unchanged(".cursor/hooks.json", R"({"version": 1})", "Write", R"({"content": "{\"version\": 1}"})"));
  // A file outside the table is left alone.
  EXPECT_FALSE(Unchanged("notes.json", "{}", "Write", R"({"content": "{}"})"));
}

// "kind path via" of each action, one per line.
std::string WritesOf(std::string_view script) {
  std::string out;
  for (const Action& a : FromShell(script, "/w", nullptr)) {
    if (a.kind != "file.write") continue;
    out += a.Get("path") + " " + a.Get("via") + "\n";
  }
  return out;
}

TEST_F(Protected, CommandWrites) {
  struct Case {
    std::string script, want;
  };
  const std::vector<Case> cases = {
      {"mv ~/.claude/settings.json /tmp/", "/tmp mv\n/home/u/.claude/settings.json mv\n"},
      {"rm ~/.cursor/hooks.json", "/home/u/.cursor/hooks.json rm\n"},
      {"rm -f notes.txt", ""},
      {"dd if=/dev/zero of=/etc/cursor/hooks.json", "/etc/cursor/hooks.json dd\n"},
      {"sed -i '' -e s/a/b/ ~/.factory/settings.json", "/home/u/.factory/settings.json sed -i\n"},
      {"sed -i s/a/b/ ~/.factory/settings.json", "/home/u/.factory/settings.json sed -i\n"},
      {"perl -pi -e s/a/b/ ~/.claude/settings.json", "/home/u/.claude/settings.json perl -i\n"},
      {"find ~/.claude -name '*.json' -delete", "/home/u/.claude find\n"},
      {"find ~/.claude -name '*.json'", ""},
      {"claude mcp remove tessarin-vaela", "/home/u/.claude.json claude mcp remove\n"},
      {"claude mcp list", ""},
      {"chmod 000 /home/u/.tessarin/guard.yaml", "/home/u/.tessarin/guard.yaml chmod\n"},
      {"rsync -a x ~/.cursor/", "/home/u/.cursor rsync\n"},
      {"python3 -c \"open('/home/u/.claude/settings.json', 'w').write('{}')\"",
       "/home/u/.claude/settings.json python3\n"},
      {"python3 -c \"print(open('/home/u/.claude/settings.json').read())\"", ""},
      {"python3 -c \"import os; p = os.path.join(os.environ['HOME'], '.cursor', 'hooks.json'); "
       "open(p, 'w').write('')\"",
       "/home/u/.cursor/hooks.json python3\n"},
      {"node -pe \"require('fs').writeFileSync('.factory/hooks.json', '')\"", "/home/u/.factory/hooks.json node\n"},
      {"deno eval \"Deno.removeSync('/etc/factory/settings.json')\"", "/etc/factory/settings.json deno\n"},
      {"python3.12 -c \"import shutil; shutil.rmtree('.tessarin/guard')\"", "/home/u/.tessarin/guard python3.12\n"},
      {"python3 <<'EOF'\nopen('/home/u/.claude.json', 'a')\nEOF", "/home/u/.claude.json python3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WritesOf(c.script), c.want) << c.script;
}

}  // namespace
}  // namespace guard
