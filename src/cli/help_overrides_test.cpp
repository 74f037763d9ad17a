/*
 * Checks applyHelp and the root help page on the tree that HelpTree builds. Tests that only look
 * at the outcome let HelpTree run applyHelp itself; those that need a special starting state pass
 * false, change the tree and then call it. The last test compares a whole rendered page, so it
 * also depends on the global flags and their descriptions.
 */
#include "cli/help_overrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/help.h"
#include "cli/help_testutil.h"
#include "cli/traits.h"
#include "lib/text.h"
#include "ui/writer.h"

namespace cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order in which the groups were added, so ElementsAre checks the sequence as well as
// the set.
std::vector<std::string> GroupIds(const lib::cmd::Command& c) {
  std::vector<std::string> ids;
  for (const auto& g : c.groups) ids.push_back(g.id);
  return ids;
}

TEST(ApplyHelp, RootGroupsAndGroupIds) {
  testing::HelpTree t;
  // All seven groups are declared, including those for which this tree has no command.
  EXPECT_THAT(GroupIds(*t.root), ElementsAre("build", "run", "account", "cloud", "ai", "tools", "other"));
  EXPECT_EQ(t.root->groups[4].title, "AI & agents");
  struct Case {
    const char* path;
    const char* group;
  };
  // "zeta" stands for a command that no group lists; its identifier stays empty.
  const Case cases[] = {
      {"install", "build"}, {"mock", "run"},  {"org", "cloud"}, {"explain", "tools"},
      {"version", "tools"}, {"completion", "other"}, {"help", "other"}, {"zeta", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Find(c.path).group_id, c.group) << c.path;
  EXPECT_EQ(t.Find("mock start").group_id, "") << "groups apply to top-level commands only";
}

// Covers two different rules: a root group that exists beforehand is not replaced, and a group
// named only by subcommands is declared on their parent.
TEST(ApplyHelp, ExistingGroupIsKeptAndUnknownIdsGetAGroup) {
  testing::HelpTree t(false);
  t.root->groups.push_back({"build", "Make"});
  lib::cmd::Command& mock = t.Find("mock");
  t.Find("mock start").group_id = "streams";
  t.Find("mock describe").group_id = "streams";
  applyHelp(*t.root);
  EXPECT_EQ(t.root->groups.front().title, "Make");
  // The check on the first group would still pass if a second "build" had been appended, so the
  // count is needed too.
  EXPECT_EQ(std::count_if(t.root->groups.begin(), t.root->groups.end(), [](auto& g) { return g.id == "build"; }), 1);
  ASSERT_EQ(mock.groups.size(), 1u) << "one group per identifier";
  EXPECT_EQ(mock.groups[0].id, "streams");
  EXPECT_EQ(mock.groups[0].title, "Commands");
}

TEST(ApplyHelp, OverridesReplaceTexts) {
  testing::HelpTree t(false);
  // applyHelp edits the commands in place, so references taken before the call see the new texts
  // afterwards.
  lib::cmd::Command& list = t.Find("org list");
  lib::cmd::Command& zeta = t.Find("zeta");
  zeta.long_help = "Own long text";
  t.root->short_help = "Root short";
  applyHelp(*t.root);

  EXPECT_EQ(list.short_help, "List your organizations");
  EXPECT_EQ(list.long_help,
            "Lists the organizations your account belongs to as a table. Needs you to be\n"
            "signed in and network access. With --json it prints the result as JSON.");
  // The leading spaces show that the example was trimmed at its end only.
  EXPECT_THAT(list.example, ::testing::StartsWith("  # List organizations\n  tessarin org list\n\n"));
  EXPECT_EQ(list.example.back(), '\'');
  EXPECT_THAT(t.Find("org").long_help, HasSubstr("calls\nthe Tessarin platform API, so you must be signed in.\n\n"
                                                 "tessarin org list prints"))
      << "the long text keeps its line breaks";
  EXPECT_EQ(zeta.long_help, "Own long text") << "commands without an override keep their texts";
  EXPECT_EQ(t.root->short_help, "Root short") << "the root's help key is empty and has no override";
}

TEST(ApplyHelp, OverrideTable) {
  const auto& table = helpOverrides();
  // Five rows for api-key, four for org and four for project. Adding or removing a row means
  // changing this number.
  EXPECT_EQ(table.size(), 13u);
  for (const auto& [key, e] : table) {
    EXPECT_FALSE(e.Short.empty()) << key;
    EXPECT_EQ(e.Long, lib::TrimSpace(e.Long)) << key;
    EXPECT_NE(e.Example.back(), '\n') << key;
    // Every example block is a comment line followed by the commands it describes.
    EXPECT_THAT(e.Example, ::testing::StartsWith("  # ")) << key;
    // Takes the first word of the key: "org list" gives "org", so the example must contain
    // "tessarin org". A key without a space is used whole.
    EXPECT_THAT(e.Example, HasSubstr("tessarin " + key.substr(0, key.find(' ')))) << key;
  }
}

TEST(ApplyHelp, StampsTraits) {
  testing::HelpTree t;
  lib::cmd::Command& start = t.Find("mock start");
  EXPECT_EQ(start.annotations["long_running"], "true");
  EXPECT_EQ(start.annotations["requires_auth"], "false");
  // Uses count because operator[] would insert an empty annotation and hide whether one was there.
  EXPECT_EQ(t.Find("zeta").annotations.count("requires_auth"), 0u) << "commands without traits get none";
}

TEST(RootHelpPage, GroupsFlagsAndFooter) {
  testing::HelpTree t;
  t.Find("install").hidden = true;  // its group, Build, then has nothing to show
  lib::StringWriter out, err;
  // The first flag turns colour off, so the expected page holds plain text without escape codes.
  ui::UI u(out, err, true, false, false);
  std::string page = renderRootHelp(*t.root, u);
  // Groups with nothing to show, such as Build here, lose their heading too. The org line carries
  // the text from the override table, not the "placeholder" it was registered with, and the hidden
  // secret command, the ungrouped zeta and alpha, and the hidden profiling flags do not appear.
  EXPECT_EQ(page,
            "Build apps on the Zentrix Interface\n"
            "\n"
            "USAGE\n"
            "  tessarin <command> [flags]\n"
            "\n"
            "RUN LOCALLY\n"
            "  mock        Stream simulated wearable data\n"
            "\n"
            "CLOUD\n"
            "  org         List and manage your organizations\n"
            "\n"
            "TOOLS\n"
            "  explain     Read a plain-language primer on a concept\n"
            "  version     Show the CLI version\n"
            "\n"
            "OTHER\n"
            "  completion  Generate a shell completion script\n"
            "\n"
            "FLAGS\n"
            "  --json         Shorthand for --format json\n"
            "  --format       Output format: text, json or ndjson (event stream, on commands that stream); agent "
            "mode defaults to json\n"
            "  -q, --quiet    Hide non-essential output\n"
            "  -v, --verbose  Print extra diagnostic output\n"
            "  --no-color     Turn off coloured output\n"
            "  --theme        Colour theme: tide|ember|signal|mono (default tide; also TESSARIN_THEME)\n"
            "\n"
            "Run tessarin <command> --help for details \u00b7 tessarin help --json for a machine-readable map\n");
}

}  // namespace
}  // namespace cli
