// The pieces of the rule- and hook-changing guard commands that other commands reuse:
// the host names people type, the text of a settings write, and the pack result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "commands/guard/guard_install.h"
#include "guard/human.h"
#include "guard/install.h"
#include "lib/testutil.h"
#include "ui/doc_testutil.h"

namespace guardcmd {
using namespace cli;
namespace {

// Checks the host names, the refusal, the result texts and the pack summary by their exact
// wording, since that is what people see. The first tests work on values in memory. The last one
// runs mergeClaudeSettings on a real file in a temporary directory, and its steps build on each
// other: the second write expects what the first one left.
TEST(GuardInstallHost, Names) {
  struct Case {
    std::string given, want;
  };
  const std::vector<Case> cases = {
      {"", "claude-code"},        {"claude", "claude-code"}, {" ClaudeCode ", "claude-code"},
      {"CLAUDE-CODE", "claude-code"}, {"Cursor", "cursor"},  {"droid", "droid"},
      {"Factory", "droid"},       {"factory-droid", "droid"},
  };
  for (const auto& c : cases) {
    auto h = normalizeHost(c.given);
    ASSERT_TRUE(h) << c.given;
    EXPECT_EQ(*h, c.want) << c.given;
  }
  // The message must show the input as typed, with its leading space and its tab escaped, although
  // matching works on the trimmed name.
  auto bad = normalizeHost(" vim\t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Holds<UsageError>());
  EXPECT_EQ(bad.error().Message(), "unknown --host \" vim\\t\": use claude-code, cursor or droid");
}

// Looks through the lib::Error for the CLIError inside it, and also for the shared cause, which is
// what other code can match on.
TEST(GuardInstallHuman, RefusalCarriesTheSharedCause) {
  lib::Error e = humanOnlyError("init writes your rules file");
  const CLIError* c = e.As<CLIError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, "KQ-GUARD-HUMAN");
  EXPECT_EQ(c->Detail, "tessarin guard init writes your rules file, so it refuses to run from an agent's shell.");
  EXPECT_TRUE(e.Matches(guard::ErrNotAPerson()));
}

// The initialisers follow the field order path, backup, unchanged, replaced. The three cases cover
// the early return, a write with neither optional line, and a write with both, which also fixes
// the order of the lines.
TEST(GuardInstallWrite, Text) {
  hookWrite unchanged{"/h/.claude/settings.json", "", true, false};
  EXPECT_EQ(unchanged.String(), "/h/.claude/settings.json already runs the guard; nothing to change\n");
  hookWrite fresh{"/h/s.json", "", false, false};
  EXPECT_EQ(fresh.String(), "added the guard hook to /h/s.json\nrestart Claude Code (or run /hooks) to pick it up\n");
  hookWrite full{"/h/s.json", "/h/s.json.bak-20261219-080000", false, true};
  EXPECT_EQ(full.String(),
            "backed up /h/s.json to /h/s.json.bak-20261219-080000\n"
            "replaced velmora-intent-hook.py in /h/s.json with the guard's intent check\n"
            "added the guard hook to /h/s.json\n"
            "restart Claude Code (or run /hooks) to pick it up\n");
  // A write without a backup has no Backup row.
  ui::Doc doc;
  doc.blocks = fresh.doc("Added the guard hook", "Restart.");
  EXPECT_EQ(ui::testing::Plain(doc).find("Backup"), std::string::npos);
}

TEST(GuardInstallPacks, AddedDoc) {
  ui::Doc doc;
  // The skipped ids are given in reverse order on purpose: the map sorts them, so discard-work
  // must appear before push-protected.
  doc.blocks = packAddedDoc({"risky.force-push"}, {{"risky.push-protected", "b"}, {"risky.discard-work", "a"}},
                            "/h/rules.yaml");
  std::string text = ui::testing::Plain(doc);
  EXPECT_NE(text.find("Added 1 rule"), std::string::npos) << text;
  EXPECT_LT(text.find("risky.discard-work"), text.find("risky.push-protected"));
  EXPECT_NE(text.find("covered by a"), std::string::npos);
  EXPECT_NE(text.find("/h/rules.yaml"), std::string::npos);

  doc.blocks = packAddedDoc({}, {{"x", "x"}}, "/h/rules.yaml");
  text = ui::testing::Plain(doc);
  EXPECT_NE(text.find("Nothing added"), std::string::npos);
  EXPECT_NE(text.find("every rule in the pack is already covered"), std::string::npos);
  // With nothing added the target must not appear, as no write took place.
  EXPECT_EQ(text.find("/h/rules.yaml"), std::string::npos);
}

// The Velmora set-up swaps the retired intent script for the guard's own check through
// this write: the old bytes go to the backup and the script's entry is gone.
TEST(GuardInstallWrite, ReplacesTheRetiredIntentScript) {
  lib::testing::TempDir dir;
  const std::string path = dir.str() + "/.claude/settings.json";
  const std::string old_text =
      R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "python3 ~/velmora-intent-hook.py"}]}]}})";
  std::filesystem::create_directories(dir.path() / ".claude");
  std::ofstream(path) << old_text;
  // The retired script's entry does not count as the guard's own intent check, so the later true
  // result can only come from the merge.
  EXPECT_FALSE(claudeIntentOn(path));

  auto hw = mergeClaudeSettings(path, "/usr/bin/tessarin", true, true);
  ASSERT_TRUE(hw) << hw.error().Message();
  EXPECT_TRUE(hw->replaced);
  EXPECT_FALSE(hw->unchanged);
  ASSERT_FALSE(hw->backup.empty());
  // The backup must equal the text from before the removal, not the stage between removal and
  // merge.
  EXPECT_EQ(lib::testing::ReadText(hw->backup), old_text);
  const std::string now = lib::testing::ReadText(path);
  EXPECT_EQ(now.find("velmora-intent-hook.py"), std::string::npos);
  EXPECT_TRUE(claudeIntentOn(path));
  EXPECT_TRUE(guard::ClaudeInstalled(now));

  // Asks for the legacy replacement again. With no old entry left and the hooks in place, the
  // result must be the unchanged text, which has no backup line.
  auto again = writeClaudeSettingsReplacing(path, "/usr/bin/tessarin", true, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, path + " already runs the guard; nothing to change\n");
}

}  // namespace
}  // namespace guardcmd
