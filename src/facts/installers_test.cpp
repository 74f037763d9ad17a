/*
 * Checks merging, removal and detection of the hook entries on JSON texts held in memory, with no
 * files involved. Results are mostly parsed with J and compared as values, so key order does not
 * matter; raw text is searched where parsing would hide the point, such as layout and number
 * spelling. Several tests feed one function's output to the next, to show that a repeated merge or
 * removal changes nothing and that a removal takes back just what a merge added.
 */
#include <gtest/gtest.h>

#include "facts/installers.h"
#include "lib/json.h"

namespace facts {
namespace {

// EXPECT_TRUE does not stop the test, so a bad text yields a null value here instead of reading an
// empty result.
lib::json::Value J(const std::string& text) {
  auto v = lib::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : lib::json::Value();
}

TEST(FactsInstallers, MergeIntoEmptyFilesPerHost) {
  auto claude = MergeHooks("claude-code", "", "/usr/bin/tessarin");
  ASSERT_TRUE(claude);
  EXPECT_TRUE(claude->changed);
  auto c = J(claude->text);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c["hooks"].size(), 5u);
  EXPECT_EQ(c["hooks"]["PreToolUse"][0],
            J(R"({"hooks":[{"command":"/usr/bin/tessarin velmora telemetry facts hook","timeout":5,"type":"command"}],)"
              R"("matcher":"Bash|Edit|Write|MultiEdit|NotebookEdit|Read|mcp__.*"})"));
  // An empty matcher leaves the key out altogether; it is not written as "".
  EXPECT_EQ(c["hooks"]["SessionEnd"][0].count("matcher"), 0u);
  EXPECT_TRUE(claude->text.ends_with("}\n"));
  EXPECT_NE(claude->text.find("\n  \"hooks\": {"), std::string::npos);

  // Blank text is merged like an empty file, and a new Cursor file also gets its "version".
  auto cursor = J(MergeHooks("cursor", "  \n", "/usr/bin/tessarin")->text);
  EXPECT_EQ(cursor["version"], 1);
  EXPECT_EQ(cursor["hooks"].size(), 4u);
  EXPECT_EQ(cursor["hooks"]["postToolUse"][0],
            J(R"({"command":"/usr/bin/tessarin velmora telemetry facts hook --host cursor","matcher":"^(Write|Delete)$","timeout":5})"));

  auto droid = J(MergeHooks("droid", "{}", "/usr/bin/tessarin")->text);
  // Droid's events sit at the top level, so a size of 4 also shows that no "hooks" or "version"
  // key was added.
  EXPECT_EQ(droid.size(), 4u);
  EXPECT_EQ(droid["PreToolUse"][0]["matcher"], "Execute|Edit|Create|ApplyPatch|Read|mcp__.*");
  EXPECT_FALSE(MergeHooks("codex", "", "/x"));
}

TEST(FactsInstallers, MergeKeepsOthersAndCollapsesOurs) {
  const std::string guard_entry = R"({"hooks":[{"command":"/x guard hook","type":"command"}],"matcher":"*"})";
  const std::string ours = R"({"hooks":[{"command":"/old/tessarin velmora telemetry facts hook","type":"command"}]})";
  // The integer is above the signed 64-bit range and a double would round it, and 1.50 would lose
  // its zero if printed again from a number, so both show whether the original spelling survives.
  std::string text = R"({"model":"x","big":12345678901234567890,"ratio":1.50,"hooks":{"PreToolUse":[)" + guard_entry +
                     "," + ours + "," + ours + "]}}";
  auto m = MergeHooks("claude-code", text, "/new/tessarin");
  ASSERT_TRUE(m);
  auto v = J(m->text);
  // Three entries become two: the other tool's entry stays first, and our two old ones collapse
  // into one with the new path.
  ASSERT_EQ(v["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(v["hooks"]["PreToolUse"][0], J(guard_entry));
  EXPECT_EQ(v["hooks"]["PreToolUse"][1]["hooks"][0]["command"], "/new/tessarin velmora telemetry facts hook");
  // Numbers keep the text they were written in.
  EXPECT_NE(m->text.find("12345678901234567890"), std::string::npos);
  EXPECT_NE(m->text.find("1.50"), std::string::npos);
  auto again = MergeHooks("claude-code", m->text, "/new/tessarin");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(HooksInstalled("claude-code", m->text));
  // The original text has our entry under PreToolUse alone, and the other four events are missing.
  EXPECT_FALSE(HooksInstalled("claude-code", text));
}

TEST(FactsInstallers, BrokenFilesAreRefused) {
  // rfind with position 0 tests for a prefix, because the parser's own detail follows the fixed
  // words.
  EXPECT_EQ(MergeHooks("claude-code", "{", "/x").error().Message().rfind("the file is not valid JSON (fix or move it first): ", 0), 0u);
  // "null" is valid JSON, so it passes the parser and fails on the object check.
  EXPECT_EQ(MergeHooks("claude-code", "null", "/x").error().Message(), "the file must be a JSON object");
  EXPECT_EQ(MergeHooks("claude-code", R"({"hooks":[]})", "/x").error().Message(), "\"hooks\" in the file is not an object");
  EXPECT_EQ(MergeHooks("claude-code", R"({"hooks":{"SessionEnd":{}}})", "/x").error().Message(),
            "SessionEnd in the file is not a list");
  EXPECT_FALSE(HooksInstalled("cursor", "{"));
}

TEST(FactsInstallers, RemoveOnlyOurs) {
  auto merged = MergeHooks("droid", R"({"SessionEnd":[{"hooks":[{"command":"other"}]}]})", "/x");
  ASSERT_TRUE(merged);
  auto removed = RemoveHooks("droid", merged->text);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->changed);
  // The merge had added three more events and a second SessionEnd entry. The three vanish once
  // their lists are empty, which gives back the starting document.
  EXPECT_EQ(J(removed->text), J(R"({"SessionEnd":[{"hooks":[{"command":"other"}]}]})"));
  auto none = RemoveHooks("droid", removed->text);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed);
  auto cursor = RemoveHooks("cursor", MergeHooks("cursor", "", "/x")->text);
  EXPECT_EQ(J(cursor->text), J(R"({"hooks":{},"version":1})"));
  EXPECT_FALSE(RemoveHooks("cursor", "")->changed);
}

TEST(FactsInstallers, ExecutablePathsAreQuotedForEveryHost) {
  for (const char* host : {"claude-code", "cursor", "droid"}) {
    EXPECT_TRUE(HookCommand(host, "/opt/My Tools/tessarin").starts_with("'/opt/My Tools/tessarin' velmora")) << host;
    // The C++ literal stands for '/opt/it'\''s/t': close the quotes, add an escaped quote, open
    // them again.
    EXPECT_TRUE(HookCommand(host, "/opt/it's/t").starts_with("'/opt/it'\\''s/t' velmora")) << host;
    // Inside single quotes the shell does not expand $x.
    EXPECT_TRUE(HookCommand(host, "/opt/$x/t").starts_with("'/opt/$x/t' velmora")) << host;
    EXPECT_TRUE(HookCommand(host, "/usr/bin/tessarin").starts_with("/usr/bin/tessarin velmora")) << host;
    // Both forms are recognised as ours.
    auto quoted = MergeHooks(host, "", "/opt/My Tools/tessarin");
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(HooksInstalled(host, quoted->text)) << host;
  }
  // Blanks around the command and an unquoted space in the path do not matter, since the trimmed
  // command is matched by its ending.
  const std::string other = R"({"hooks":{"afterShellExecution":[{"command":"  /a b velmora telemetry facts hook --host cursor  "}]}})";
  EXPECT_FALSE(RemoveHooks("cursor", other)->text.find("afterShellExecution") != std::string::npos);
  const std::string wrong_host = R"({"hooks":{"SessionEnd":[{"hooks":[{"command":"/x velmora telemetry facts hook --host cursor"}]}]}})";
  // The same words with the Cursor option do not end the way a Claude Code command does, so the
  // entry is left alone.
  EXPECT_FALSE(RemoveHooks("claude-code", wrong_host)->changed);
}

}  // namespace
}  // namespace facts
