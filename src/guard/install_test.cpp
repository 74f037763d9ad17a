// The hosts' settings merges, the recognition of the guard's own entries, and the
// replacement of a settings file with its backup.
#include "guard/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/testutil.h"
#include "lib/files.h"

namespace guard {
namespace {

using lib::json::Value;

// A parse failure is recorded without ending the test, and the caller gets a null value, so the
// checks that follow may fail too. Number texts are kept, so a test can tell 1.50 from 1.5.
Value J(std::string_view text) {
  auto v = lib::json::Parse(text, {.keep_number_text = true});
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Equal in value whatever the order of members.
bool Same(const Value& a, const Value& b) { return SameJSON(lib::json::Dump(a), lib::json::Dump(b)); }

std::string Num(const Value& v) { return lib::json::NumberText(v); }

// Fits the group shape of Claude and Droid, {"hooks": [{"command": ...}]}, and reads only the
// group's first hook. Cursor entries hold "command" directly, so the Cursor test indexes them
// itself.
std::string Cmd(const Value& group) { return group["hooks"][0]["command"].get<std::string>(); }

TEST(InstallShellWord, QuotesEverythingButPlainPaths) {
  struct Case {
    std::string path, want;
  };
  // Letters, digits and the marks / . _ + - stay bare, while a space or a shell character puts the
  // whole path in single quotes. An apostrophe cannot stand inside single quotes, so the last case
  // closes the quotes, adds a backslash and an apostrophe, and opens them again: it's becomes
  // 'it'\''s'.
  const std::vector<Case> cases = {
      {"/usr/local/bin/tessarin", "/usr/local/bin/tessarin"},
      {"/opt/t-1.2_x+y/tessarin", "/opt/t-1.2_x+y/tessarin"},
      {"/Users/a b/tessarin", "'/Users/a b/tessarin'"},
      {"/tmp/$(rm -rf ~)/t", "'/tmp/$(rm -rf ~)/t'"},
      {"/tmp/a;b&c`d`/t", "'/tmp/a;b&c`d`/t'"},
      {"/tmp/it's/t", "'/tmp/it'\\''s/t'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellWord(c.path), c.want) << c.path;
    // What the hook command runs must be recognised as the same executable again.
    EXPECT_EQ(HookExecutable(ShellWord(c.path) + " guard hook --host cursor"), c.path) << c.path;
  }
}

TEST(InstallHookExecutable, Commands) {
  struct Case {
    std::string command, want;
  };
  // The executable is found only in front of the words "guard hook", and it comes back without its
  // quotes, single or double. The last three cases give an empty string: no executable before
  // "guard", a stray word after "hook", and another subcommand. "cursor" passes where "now" does
  // not, because it is the value of --host.
  const std::vector<Case> cases = {
      {"/usr/bin/tessarin guard hook --no-intent", "/usr/bin/tessarin"},
      {"  '/a b/tessarin' guard hook --host cursor  ", "/a b/tessarin"},
      {"\"/a b/tessarin\" guard hook", "/a b/tessarin"},
      {"guard hook", ""},
      {"/usr/bin/tessarin guard hook now", ""},
      {"/usr/bin/tessarin guard check", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HookExecutable(c.command), c.want) << c.command;

  // /a/t stands under two events and is listed once, "ls" is no guard command and is left out, and
  // the made-up event X is searched like a known one.
  const std::string settings = R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/a/t guard hook"}]}],
    "X":[{"command":"'/b c/t' guard hook --host cursor"},{"command":"/a/t guard hook"},{"command":"ls"}]}})";
  EXPECT_EQ(HookExecutables(settings), (std::vector<std::string>{"/a/t", "/b c/t"}));
  // Text that does not parse gives an empty list, not an error.
  EXPECT_TRUE(HookExecutables("{nope").empty());
}

TEST(InstallMatcher, Covers) {
  // Grep is missing from this list on purpose, so the same matcher serves for both covered and
  // uncovered tools.
  const std::string post = "Bash|Edit|Write|MultiEdit|NotebookEdit|Read|mcp__.*";
  // An empty matcher and "*" stand for every tool; other matchers are read as patterns.
  EXPECT_TRUE(MatcherCovers("", "Anything"));
  EXPECT_TRUE(MatcherCovers("*", "Grep"));
  EXPECT_TRUE(MatcherCovers(post, "Read"));
  EXPECT_TRUE(MatcherCovers(post, "mcp__github__create_issue"));
  EXPECT_FALSE(MatcherCovers(post, "Grep"));
  // The pattern has to match the whole name: "Read" is only the start of "ReadFile", so it does
  // not cover it.
  EXPECT_FALSE(MatcherCovers("Read", "ReadFile"));
  // A lone parenthesis is not a valid expression, and such a matcher covers nothing, not even a
  // tool spelled the same way.
  EXPECT_FALSE(MatcherCovers("(", "("));
}

TEST(InstallClaude, EmptySettingsGetTheFourEvents) {
  // A file with nothing but white space counts as empty settings, although neither text is valid
  // JSON.
  for (const char* empty : {"", "  \n"}) {
    // The last argument is the intent switch. Switched off, it does not drop the prompt event; it
    // adds --no-intent to the command, which the check of UserPromptSubmit below relies on.
    auto m = MergeClaudeSettingsIntent(empty, "/usr/bin/tessarin", false);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(m->changed);
    Value doc = J(m->text);
    // Stops the loop's test here if another top-level member was added, since only "hooks" belongs
    // in settings made from nothing.
    ASSERT_EQ(doc.size(), 1u);
    const Value& hooks = doc["hooks"];
    EXPECT_EQ(hooks.size(), 4u);
    EXPECT_EQ(hooks["PreToolUse"][0]["matcher"], "Bash|Edit|Write|MultiEdit|NotebookEdit|Read|Grep|mcp__.*");
    EXPECT_EQ(Num(hooks["PreToolUse"][0]["hooks"][0]["timeout"]), "10");
    EXPECT_EQ(Num(hooks["SessionEnd"][0]["hooks"][0]["timeout"]), "5");
    EXPECT_EQ(Cmd(hooks["UserPromptSubmit"][0]), "/usr/bin/tessarin guard hook --no-intent");
    EXPECT_TRUE(m->text.ends_with("}\n"));

    // Merging its own output again changes nothing, byte for byte.
    auto again = MergeClaudeSettingsIntent(m->text, "/usr/bin/tessarin", false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(again->text, m->text);
  }
}

TEST(InstallClaude, ReplacesOwnGroupsInPlaceAndKeepsEverythingElse) {
  const std::string settings = R"({
    "permissions": {"allow": ["Bash:ls"]},
    "big": 123456789012345678901234567890, "price": 1.50, "tag": "<b>&",
    "hooks": {
      "PreToolUse": [
        {"matcher": "Write", "hooks": [{"type": "command", "command": "my-linter"}]},
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "/old/tessarin guard hook"},
                                      {"type": "command", "command": "my-audit"}]},
        {"matcher": "Read", "hooks": [{"type": "command", "command": "my-reader"}]},
        {"hooks": [{"type": "command", "command": "/other/tessarin guard hook"}]}
      ],
      "Stop": [{"hooks": [{"type": "command", "command": "notify"}]}]
    }})";
  // The guard's entries are known by the form of their command, not by the path of the executable,
  // so /old/tessarin and /other/tessarin both count as its own although /new/tessarin is being
  // installed.
  auto m = MergeClaudeSettingsIntent(settings, "/new/tessarin", true);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->changed);
  Value doc = J(m->text);
  const Value& pre = doc["hooks"]["PreToolUse"];
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_EQ(Cmd(pre[0]), "my-linter");
  EXPECT_EQ(Cmd(pre[1]), "/new/tessarin guard hook");  // at the first old guard group
  EXPECT_EQ(Cmd(pre[2]), "my-reader");
  EXPECT_EQ(Cmd(doc["hooks"]["UserPromptSubmit"][0]), "/new/tessarin guard hook");
  // Stop is not one of the guard's four events, so its list must come through with the same value.
  EXPECT_TRUE(Same(doc["hooks"]["Stop"], J(R"([{"hooks": [{"type": "command", "command": "notify"}]}])")));
  EXPECT_TRUE(Same(doc["permissions"], J(R"({"allow": ["Bash:ls"]})")));
  // Numbers keep their texts and no HTML escaping is added.
  EXPECT_NE(m->text.find("\"big\": 123456789012345678901234567890"), std::string::npos) << m->text;
  // Read as a double, 1.50 would lose its last zero and the thirty-digit number most of its
  // digits, so the merge has to carry the texts through from parsing to writing.
  EXPECT_NE(m->text.find("\"price\": 1.50"), std::string::npos);
  EXPECT_NE(m->text.find("\"tag\": \"<b>&\""), std::string::npos);
}

TEST(InstallClaude, SameEntriesInAnotherOrderAreNoChange) {
  auto first = MergeClaudeSettingsIntent("", "/t", true);
  ASSERT_TRUE(first);
  Value doc = J(first->text);
  // The same document with its members inserted in reverse order.
  Value reversed = Value::object();
  Value hooks = Value::object();
  // Each event's list is copied whole, so only the order of the members differs from the first
  // merge.
  for (const char* e : {"UserPromptSubmit", "SessionEnd", "PostToolUse", "PreToolUse"}) hooks[e] = doc["hooks"][e];
  reversed["hooks"] = hooks;
  auto m = MergeClaudeSettingsIntent(lib::json::Dump(reversed), "/t", true);
  ASSERT_TRUE(m);
  // The flag follows the values, not the bytes: a host that writes its settings back with the
  // members in another order does not make the next install count as a change.
  EXPECT_FALSE(m->changed);
}

TEST(InstallClaude, IntentSwitchAndPredicates) {
  auto on = MergeClaudeSettingsIntent("", "/t", true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(IntentInstalled(on->text));
  EXPECT_TRUE(ClaudeInstalled(on->text));
  EXPECT_TRUE(ProvenanceInstalled(on->text));
  EXPECT_TRUE(ReadApprovalsInstalled(on->text));
  EXPECT_TRUE(GrepNudgeInstalled(on->text));
  // Switching off works on settings that already hold the guard: the prompt entry stays with
  // --no-intent in its command, so IntentInstalled turns false while PromptCheckInstalled remains
  // true.
  auto off = MergeClaudeSettingsIntent(on->text, "/t", false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->changed);
  EXPECT_FALSE(IntentInstalled(off->text));
  EXPECT_TRUE(PromptCheckInstalled(off->text));
  // The predicates answer false for text that does not parse, so a caller needs no check of its
  // own first. The braced list compiles only while these four functions share one signature.
  for (auto pred : {ClaudeInstalled, IntentInstalled, PromptCheckInstalled, LegacyIntentInstalled}) {
    EXPECT_FALSE(pred("not json"));
  }
}

TEST(InstallClaude, Errors) {
  // Only the start of the message is compared, since the parser's own detail follows the colon.
  const std::string invalid = "settings are not valid JSON (fix or move the file first): ";
  struct Case {
    std::string settings, want_prefix;
  };
  // An array or a string is reported with the same words as text that is cut off, though both
  // parse; null alone gets the message about an object. A "hooks" member that is null is an error
  // and is not treated as absent.
  const std::vector<Case> cases = {
      {"{\"a\": ", invalid},
      {"[1, 2]", invalid},
      {"\"text\"", invalid},
      {"null", "settings must be a JSON object"},
      {R"({"hooks": null})", "\"hooks\" in settings is not an object"},
      {R"({"hooks": [1]})", "\"hooks\" in settings is not an object"},
      {R"({"hooks": {"PreToolUse": {}}})", "hooks.PreToolUse in settings is not a list"},
  };
  for (const auto& c : cases) {
    auto m = MergeClaudeSettingsIntent(c.settings, "/t", false);
    ASSERT_FALSE(m) << c.settings;
    EXPECT_TRUE(m.error().Message().starts_with(c.want_prefix)) << c.settings << " -> " << m.error().Message();
  }
}

TEST(InstallClaude, RemoveLegacyIntent) {
  // The space after the last brace matters: with nothing to remove, the text must come back byte
  // for byte, and writing the parsed document out again would lose that space.
  const std::string none = R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command": "x"}]}]}} )";
  auto same = RemoveLegacyIntent(none);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->removed);
  EXPECT_EQ(same->text, none);

  // The old hook is known by its script name, with or without a directory before it. The first
  // group holds nothing else and goes entirely; the second loses one hook and keeps "mine".
  const std::string with = R"({"hooks": {"UserPromptSubmit": [
      {"hooks": [{"command": "python3 ~/.velmora/velmora-intent-hook.py"}]},
      {"hooks": [{"command": "python3 velmora-intent-hook.py"}, {"command": "mine"}]}]}})";
  auto r = RemoveLegacyIntent(with);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed);
  EXPECT_TRUE(Same(J(r->text)["hooks"]["UserPromptSubmit"], J(R"([{"hooks": [{"command": "mine"}]}])")));

  // Once its last group is gone, the event's member goes too, but the empty "hooks" object stays.
  auto last = RemoveLegacyIntent(R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"command": "velmora-intent-hook.py"}]}]}})");
  ASSERT_TRUE(last);
  EXPECT_TRUE(Same(J(last->text), J(R"({"hooks": {}})")));
}

TEST(InstallCursor, MergeAndInstalled) {
  // The path has a space in it, so the command must carry the quotes that ShellWord gives it, or
  // the shell would run "/a".
  auto m = MergeCursorHooks("", "/a b/tessarin", true);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->changed);
  Value doc = J(m->text);
  // A version is written only where the file has none: here it becomes 1, while the existing file
  // further down keeps its 2.
  EXPECT_EQ(Num(doc["version"]), "1");
  EXPECT_EQ(doc["hooks"].size(), 8u);
  EXPECT_EQ(doc["hooks"]["beforeShellExecution"][0]["command"], "'/a b/tessarin' guard hook --host cursor");
  EXPECT_EQ(doc["hooks"]["preToolUse"][0]["matcher"], "^(Write|Delete)$");
  EXPECT_LT(m->text.find("\"hooks\""), m->text.find("\"version\""));  // members sorted
  auto installed = CursorHooksInstalled(m->text);
  EXPECT_TRUE(installed.guard);
  // This flag is reported apart from the guard's own, since the sessionStart entry depends on the
  // switch, which is on here.
  EXPECT_TRUE(installed.session_start);

  auto again = MergeCursorHooks(m->text, "/a b/tessarin", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);

  // A user's entries stay where they are; an old guard entry is replaced at its place;
  // with the switch off only the guard's sessionStart entry goes.
  const std::string existing = R"({"version": 2, "hooks": {
      "beforeShellExecution": [{"command": "mine"}, {"command": "/old/t guard hook --host cursor"}, {"command": "b"}],
      "sessionStart": [{"command": "/old/t guard hook --host cursor"}, {"command": "hello"}]}})";
  auto merged = MergeCursorHooks(existing, "/t", false);
  ASSERT_TRUE(merged);
  Value d = J(merged->text);
  EXPECT_EQ(Num(d["version"]), "2");
  const Value& before = d["hooks"]["beforeShellExecution"];
  // Three entries go in and three come out: the old guard entry at index 1 is replaced there, so
  // "mine" still runs before it and "b" after it.
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[1]["command"], "/t guard hook --host cursor");
  EXPECT_TRUE(Same(d["hooks"]["sessionStart"], J(R"([{"command": "hello"}])")));
  // An entry under afterShellExecution alone, though it is the guard's own command, is not enough
  // to count the guard as installed.
  EXPECT_FALSE(CursorHooksInstalled(R"({"hooks": {"afterShellExecution": [{"command": "/t guard hook --host cursor"}]}})")
                   .guard);
  EXPECT_FALSE(CursorHooksInstalled("nope").guard);
}

TEST(InstallCursor, Errors) {
  struct Case {
    std::string text, want_prefix;
  };
  // As with Claude's settings, "[]" is reported as invalid JSON and "null" as JSON of the wrong
  // kind. The last case shows that an event is checked even where the file has no other.
  const std::vector<Case> cases = {
      {"{", "hooks file is not valid JSON (fix or move the file first): "},
      {"[]", "hooks file is not valid JSON (fix or move the file first): "},
      {"null", "hooks file must be a JSON object"},
      {R"({"hooks": 3})", "\"hooks\" in the hooks file is not an object"},
      {R"({"hooks": {"sessionEnd": "x"}})", "hooks.sessionEnd in the hooks file is not a list"},
  };
  for (const auto& c : cases) {
    auto m = MergeCursorHooks(c.text, "/t", false);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().Message().starts_with(c.want_prefix)) << m.error().Message();
  }
}

TEST(InstallDroid, MergeKeepsUsersHooksInSharedGroups) {
  auto m = MergeDroidHooks("", "/t", false);
  ASSERT_TRUE(m);
  Value doc = J(m->text);
  // Droid's events stand at the top of the document, with no "hooks" object around them. With the
  // switch off there are three, because UserPromptSubmit is left out altogether, unlike Claude's,
  // which stays with --no-intent.
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_FALSE(doc.contains("UserPromptSubmit"));
  EXPECT_EQ(doc["PreToolUse"][0]["matcher"], "Execute|Edit|Create|ApplyPatch|Read|mcp__.*");
  EXPECT_EQ(Cmd(doc["SessionEnd"][0]), "/t guard hook --host droid");
  auto again = MergeDroidHooks(m->text, "/t", false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);

  const std::string existing = R"({"custom": {"x": 1.0},
    "PreToolUse": [{"matcher": "Execute", "hooks": [{"command": "/old/t guard hook --host droid"}, {"command": "mine"}]}],
    "PostToolUse": [{"hooks": [{"command": "/old/t guard hook --host droid"}]}, {"hooks": [{"command": "after"}]}],
    "UserPromptSubmit": [{"hooks": [{"command": "/old/t guard hook --host droid"}]}]})";
  auto merged = MergeDroidHooks(existing, "/t", false);
  ASSERT_TRUE(merged) << merged.error().Message();
  Value d = J(merged->text);
  ASSERT_EQ(d["PreToolUse"].size(), 2u);
  // The user's "mine" shares this group with the old guard hook, so only the guard's hook is taken
  // out and the group keeps its place and matcher. The new guard group then follows at index 1.
  EXPECT_TRUE(Same(d["PreToolUse"][0], J(R"({"matcher": "Execute", "hooks": [{"command": "mine"}]})")));
  EXPECT_EQ(Cmd(d["PreToolUse"][1]), "/t guard hook --host droid");
  ASSERT_EQ(d["PostToolUse"].size(), 2u);
  // Here the old group held only the guard's hook, so the new group takes its place at index 0 and
  // "after" stays second.
  EXPECT_EQ(Cmd(d["PostToolUse"][0]), "/t guard hook --host droid");
  EXPECT_EQ(Cmd(d["PostToolUse"][1]), "after");
  // The guard's hook was the only one under this event, so the member disappears rather than
  // staying as an empty list.
  EXPECT_FALSE(d.contains("UserPromptSubmit"));
  EXPECT_NE(merged->text.find("\"x\": 1.0"), std::string::npos);

  auto bad = MergeDroidHooks(R"({"PreToolUse": {}})", "/t", false);
  ASSERT_FALSE(bad);
  // The message has no "hooks." before the event, since the event is a top-level member here.
  EXPECT_EQ(bad.error().Message(), "PreToolUse in the hooks file is not a list");
}

TEST(InstallDroid, InstalledReadsHooksAndSettingsFiles) {
  // This group has no matcher, so it applies to every tool, including Read.
  const std::string g = R"({"hooks": [{"command": "/t guard hook --host droid"}]})";
  auto hooks_file = DroidHooksInstalled(R"({"PreToolUse": [)" + g + R"(], "UserPromptSubmit": [)" + g + "]}");
  EXPECT_TRUE(hooks_file.pre_tool);
  EXPECT_TRUE(hooks_file.prompt);
  EXPECT_FALSE(hooks_file.after_read);
  // The same events are also found one level down, inside a "hooks" object, which is the form a
  // settings file has.
  auto settings_file = DroidHooksInstalled(R"({"hooks": {"PostToolUse": [)" + g + "]}}");
  EXPECT_TRUE(settings_file.after_read);
  EXPECT_FALSE(settings_file.pre_tool);
  auto execute_only = DroidHooksInstalled(
      R"({"PostToolUse": [{"matcher": "Execute", "hooks": [{"command": "/t guard hook --host droid"}]}]})");
  // The hook is present, but its matcher names only Execute, so it would not run after a read and
  // the flag stays false.
  EXPECT_FALSE(execute_only.after_read);
}

TEST(InstallSameJSON, OrderAndNumbers) {
  EXPECT_TRUE(SameJSON(R"({"a": 1, "b": [1, {"c": 2}]})", R"({"b":[1,{"c":2}],"a":1})"));
  EXPECT_FALSE(SameJSON(R"({"a": 1})", R"({"a": 2})"));
  // Both texts must parse before they can be equal: even two identical broken texts are not the
  // same JSON.
  EXPECT_FALSE(SameJSON("{", "{"));
}

// Gives each test its own directory and a clock that stands still, so the names of backups can be
// compared as fixed strings.
class ReplaceFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Taken while the fixture is built, before SetUp replaces the clock. TearDown puts it back, so
  // the fixed time does not reach other tests in the same process.
  NowFunc saved = BackupClock();
  void SetUp() override {
    BackupClock() = [] { return lib::Time::FromUnix(1797667200, 0); };  // 2026-12-19T08:00:00Z
  }
  void TearDown() override { BackupClock() = saved; }
  std::string P(const std::string& rel) const { return dir.str() + "/" + rel; }
};

TEST_F(ReplaceFileTest, NewFileIsOwnerOnlyInAPrivateDirectory) {
  // Neither "a" nor "a/b" exists yet, so the call has to create both directories before it can
  // write the file.
  const std::string path = P("a/b/settings.json");
  auto backup = ReplaceFileBackup(path, "", "{}\n");
  ASSERT_TRUE(backup) << backup.error().Message();
  // There was no file to save, so the call succeeds with an empty backup path; callers must not
  // take the empty string for a failure.
  EXPECT_EQ(*backup, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(P("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lib::testing::ReadText(path), "{}\n");
}

TEST_F(ReplaceFileTest, BackupsInOneSecondNeverOverwriteEachOther) {
  const std::string path = P("settings.json");
  testing::WriteFile(path, "original");
  // 0644 differs from the 0600 a new file gets, so the mode check below would notice if the
  // replacement were left with the mode of a new file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto first = ReplaceFileBackup(path, "original", "second");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, path + ".bak-20261219-080000");
  auto second = ReplaceFileBackup(path, "second", "third");
  ASSERT_TRUE(second);
  // With the clock standing still, both calls want the same name. The second finds it taken and
  // appends -2, and the third call, at the end of the test, gets -3.
  EXPECT_EQ(*second, path + ".bak-20261219-080000-2");
  EXPECT_EQ(lib::testing::ReadText(*first), "original");
  EXPECT_EQ(lib::testing::ReadText(*second), "second");
  EXPECT_EQ(lib::testing::ReadText(path), "third");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the file keeps its mode
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // This variant returns a finished line for the user, newline included, in place of the backup's
  // path.
  auto told = ReplaceFile(path, "third", "fourth");
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, "backed up " + path + " to " + path + ".bak-20261219-080000-3\n");
}

TEST_F(ReplaceFileTest, ALinkedSettingsFileStaysALink) {
  const std::string kept = P("dotfiles/settings.json");
  testing::WriteFile(kept, "original");
  ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
  std::filesystem::create_directories(P(".claude"));
  // A relative target is resolved from the directory of the link, so it leads from .claude up and
  // into dotfiles, whatever the working directory is.
  std::filesystem::create_symlink("../dotfiles/settings.json", P(".claude/settings.json"));
  auto backup = ReplaceFileBackup(P(".claude/settings.json"), "original", "new");
  ASSERT_TRUE(backup) << backup.error().Message();
  // Renaming a new file onto the link's own path would put a plain file there and leave the one in
  // dotfiles with its old text, so the write has to go to the link's target.
  EXPECT_TRUE(std::filesystem::is_symlink(P(".claude/settings.json")));
  EXPECT_EQ(lib::testing::ReadText(kept), "new");
  EXPECT_EQ(lib::testing::ReadText(*backup), "original");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Now the link points to nothing. The old text is given as empty, as for a new file, yet the
  // call must refuse and not create the target through the link.
  std::filesystem::remove(kept);
  auto dangling = ReplaceFileBackup(P(".claude/settings.json"), "", "x");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().Message(), P(".claude/settings.json") + " is a symbolic link to ../dotfiles/settings.json, which does not exist");
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(ReplaceFileTest, FailedWriteLeavesTheFileAndNoTemporary) {
  const std::string path = P("settings.json");
  testing::WriteFile(path, "original");
  // The lambda bounds the life of the replaced write call: it is undone when the lambda returns,
  // before the checks below run.
  auto backup = [&] {
    // Only the temporary file's write fails: the backup is written first and passes.
    int calls = 0;
    lib::ScopedFileWriteCall fail([&calls](int fd, const void* data, std::size_t size) -> ssize_t {
      // The count relies on the backup being written in a single call, which suits the eight bytes
      // of "original". The second call belongs to the temporary file and fails.
      if (++calls == 1) return ::write(fd, data, size);
      // Imitates a full disk the way write(2) reports it, with errno set and -1 returned, so the
      // error message is made from ENOSPC.
      errno = ENOSPC;
      return -1;
    });
    return ReplaceFileBackup(path, "original", "new");
  }();
  ASSERT_FALSE(backup);
  EXPECT_NE(backup.error().Message().find("no space left on device"), std::string::npos) << backup.error().Message();
  // The new text goes to a temporary file first, so a failure there cannot leave the settings cut
  // short.
  EXPECT_EQ(lib::testing::ReadText(path), "original");
  // No temporary file is left: only the file and the backup written before the failure.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.bak-20261219-080000"}));
}

}  // namespace
}  // namespace guard
