/*
 * Runs the merges on literal texts and compares the result with exact bytes or with the order of
 * fragments, then often feeds a merge's output to the next merge or to a check. That chaining
 * shows that what is written is recognised again, that a second add changes nothing, and that
 * removal undoes an add. The JSON hosts come first, with their quoting and error messages; the
 * line-based TOML editing and reading follow. No test touches the disk, so the order of the tests
 * does not matter.
 */
#include "vaela/install.h"

#include <gtest/gtest.h>

namespace vaela {
namespace {

// The space in the path forces quoting in hook commands, while MCP entries must hold the path
// unquoted.
const std::string E = "/opt/tess arin/bin/tessarin";

TEST(VaelaInstall, ClaudeSettingsAddReplaceRemove) {
  auto fresh = MergeClaudeSettings("", "/usr/bin/tessarin", true);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->changed);
  EXPECT_EQ(fresh->text,
            "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"command\": \"/usr/bin/tessarin vaela hook\",\n            \"timeout\": 3,\n"
            "            \"type\": \"command\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  // The first result goes back in with the same executable: the old entry is dropped, an equal one
  // is added, and the text must come out the same.
  auto again = MergeClaudeSettings(fresh->text, "/usr/bin/tessarin", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->text, fresh->text);

  // Another copy's entry is replaced; the other elements keep their order, ours comes last;
  // big numbers keep their text.
  const std::string other =
      R"({"n": 12345678901234567890, "hooks": {"UserPromptSubmit": [{"hooks": [{"command": "'/old path/tessarin' vaela hook"}]},)"
      R"( {"hooks": [{"command": "other"}]}, "odd"]}})";
  auto replaced = MergeClaudeSettings(other, E, true);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->changed);
  EXPECT_NE(replaced->text.find("12345678901234567890"), std::string::npos);
  EXPECT_EQ(replaced->text.find("/old path"), std::string::npos);
  // Compares positions in the text to prove the order: the foreign group, then the stray string,
  // then our entry at the end.
  EXPECT_LT(replaced->text.find("\"other\""), replaced->text.find("\"odd\""));
  EXPECT_LT(replaced->text.find("\"odd\""), replaced->text.find("'/opt/tess arin/bin/tessarin' vaela hook"));
  EXPECT_TRUE(ClaudeHookInstalled(replaced->text));

  // The executable differs from the one that was added, which shows that removal goes by the
  // command's ending and not by its path.
  auto removed = MergeClaudeSettings(fresh->text, "/x", false);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->changed);
  EXPECT_EQ(removed->text, "{}\n");
  EXPECT_FALSE(ClaudeHookInstalled(removed->text));
}

// Covers a plain path, one with shell characters, and one with a single quote, which has to close
// the quotes, add an escaped quote and open them again.
TEST(VaelaInstall, ShellWordForHookCommands) {
  EXPECT_EQ(HookCommand("/usr/bin/tessarin", "codex"), "/usr/bin/tessarin vaela hook --host codex");
  EXPECT_EQ(HookCommand("/a/$(x)/t", "claude-code"), "'/a/$(x)/t' vaela hook");
  EXPECT_EQ(HookCommand("/it's/t", "cursor"), "'/it'\\''s/t' vaela hook --host cursor");
}

// Each message is compared whole, as users see it. The null and list rows show that the two kinds
// of wrong top level are reported differently.
TEST(VaelaInstall, JSONErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"null", "settings must be a JSON object"},
      {"[1]", "settings is not valid JSON (fix or move the file first): the top level is a list, not an object"},
      {R"({"hooks": []})", "\"hooks\" is not an object"},
      {R"({"hooks": {"UserPromptSubmit": {}}})", "hooks.UserPromptSubmit is not a list"},
  };
  for (const auto& c : cases) {
    auto r = MergeClaudeSettings(c.text, E, true);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto bad = MergeCursorMCP("{", E, true);
  ASSERT_FALSE(bad);
  // Only the start is compared, since what follows is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("mcp.json is not valid JSON (fix or move the file first): "));
  EXPECT_EQ(MergeCursorMCP(R"({"mcpServers": 1})", E, true).error().Message(), "\"mcpServers\" is not an object");
  EXPECT_EQ(MergeCursorHooks("null", E, true).error().Message(), "hooks.json must be a JSON object");
}

TEST(VaelaInstall, Cursor) {
  auto hooks = MergeCursorHooks("", E, true);
  ASSERT_TRUE(hooks);
  EXPECT_NE(hooks->text.find("\"version\": 1"), std::string::npos);
  EXPECT_NE(hooks->text.find("\"command\": \"'/opt/tess arin/bin/tessarin' vaela hook --host cursor\""),
            std::string::npos);
  EXPECT_NE(MergeCursorHooks(R"({"version": 2})", E, true)->text.find("\"version\": 2"), std::string::npos);
  // Removal keeps the version and an empty "hooks", so Cursor's file does not shrink to {}.
  auto unhooked = MergeCursorHooks(hooks->text, E, false);
  EXPECT_EQ(unhooked->text, "{\n  \"hooks\": {},\n  \"version\": 1\n}\n");

  auto mcp = MergeCursorMCP(R"({"mcpServers": {"x": {"command": "y"}}})", E, true);
  ASSERT_TRUE(mcp);
  EXPECT_EQ(MCPCommand(mcp->text).command, E);
  EXPECT_NE(mcp->text.find("\"args\": [\n        \"vaela\",\n        \"mcp\"\n      ]"), std::string::npos);
  auto gone = MergeCursorMCP(MergeCursorMCP("", E, true)->text, E, false);
  EXPECT_EQ(gone->text, "{\n  \"mcpServers\": {}\n}\n");

  CursorState s = CursorInstalled(hooks->text, mcp->text);
  EXPECT_TRUE(s.hook);
  EXPECT_TRUE(s.mcp);
  // The first text does not parse and the second lacks the key; both must give false without an
  // error.
  s = CursorInstalled("bad", "{}");
  EXPECT_FALSE(s.hook);
  EXPECT_FALSE(s.mcp);
}

TEST(VaelaInstall, CodexHooks) {
  auto h = MergeCodexHooks("", "/t", true);
  ASSERT_TRUE(h);
  EXPECT_TRUE(CodexHookInstalled(h->text));
  // The Codex command ends with its host flag, so the check for Claude Code must not take it for
  // its own.
  EXPECT_FALSE(ClaudeHookInstalled(h->text));
  EXPECT_NE(h->text.find("/t vaela hook --host codex"), std::string::npos);
}

// The input ends without a line feed and has a comment inside our table and an env table below it,
// so that one text exercises the three special cases of the editing.
TEST(VaelaInstall, CodexTOML) {
  const std::string before =
      "model = \"o3\"\n"
      "[mcp_servers.tessarin-vaela]\n"
      "# kept note\n"
      "command = \"/old/tessarin\"\n"
      "args = [\"vaela\", \"mcp\"]\n"
      "[mcp_servers.tessarin-vaela.env]\n"
      "A = \"1\"\n"
      "[other]\n"
      "x = 1";
  Merge added = MergeCodexMCP(before, "/new/tessarin", true);
  EXPECT_TRUE(added.changed);
  // On adding, the env table stays where it was and our table moves to the end; the comment
  // outlives the table it stood in.
  EXPECT_EQ(added.text,
            "model = \"o3\"\n"
            "# kept note\n"
            "[mcp_servers.tessarin-vaela.env]\n"
            "A = \"1\"\n"
            "[other]\n"
            "x = 1\n"
            "\n"
            "[mcp_servers.tessarin-vaela]\n"
            "command = \"/new/tessarin\"\n"
            "args = [\"vaela\", \"mcp\"]\n");
  // The command already matches, so the text comes back untouched, even with a tail that has no
  // line feed.
  Merge same = MergeCodexMCP(added.text + "# tail", "/new/tessarin", true);
  EXPECT_FALSE(same.changed);

  // Removal takes the env table too, and adds no line feed at the end.
  Merge removed = MergeCodexMCP(before, "", false);
  EXPECT_EQ(removed.text, "model = \"o3\"\n# kept note\n[other]\nx = 1");

  EXPECT_EQ(MergeCodexMCP("", "/t", true).text, "[mcp_servers.tessarin-vaela]\ncommand = \"/t\"\nargs = [\"vaela\", \"mcp\"]\n");
  // A quote, a backslash and a control byte must be escaped on writing, and reading must give back
  // the same path.
  Merge quoted = MergeCodexMCP("", "/a\"b\\c\x7f", true);
  EXPECT_NE(quoted.text.find("command = \"/a\\\"b\\\\c\\u007F\""), std::string::npos);
  EXPECT_EQ(CodexMCPCommand(quoted.text).command, "/a\"b\\c\x7f");
}

// A single-quoted value comes back with its quotes on, since only double and back quotes are
// undone. Of two commands the last one counts, and a header with spaces around it still opens the
// table.
TEST(VaelaInstall, CodexMCPCommandReads) {
  struct Case {
    std::string toml, command;
    bool present;
  } cases[] = {
      {"[mcp_servers.tessarin-vaela]\ncommand = '/x'\n", "'/x'", true},
      {"[mcp_servers.tessarin-vaela]\ncommand = `/raw`\n", "/raw", true},
      {"[mcp_servers.tessarin-vaela]\ncommand = \"/a\"\ncommand = \"/b\"\n", "/b", true},
      {"  [mcp_servers.tessarin-vaela]  \n", "", true},
      {"[mcp_servers.tessarin-vaela.env]\ncommand = \"/a\"\n", "", false},
      {"[x]\ncommand = \"/a\"\n", "", false},
  };
  for (const auto& c : cases) {
    Command got = CodexMCPCommand(c.toml);
    EXPECT_EQ(got.command, c.command) << c.toml;
    EXPECT_EQ(got.present, c.present) << c.toml;
  }
}

}  // namespace
}  // namespace vaela
