/*
 * Pins down how command lines, paths and tree nodes turn into traits. TraitsTree builds a small
 * command tree and registers it as the global one for as long as it lives, so a test that looks up
 * lines must hold one. The classification tests go through that tree, the annotation and key tests
 * work on its nodes directly, and the splitting test needs no tree because it handles text alone.
 */
#include "cli/traits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/help_testutil.h"

namespace cli {
namespace {

// The commands that fix suggestions name, as stand-ins with the flags they take.
struct TraitsTree : testing::HelpTree {
  // One target serves all the switches: the tests depend on the flag names in a line, not on
  // parsed values.
  bool flag = false;
  std::string value;
  TraitsTree() : testing::HelpTree(false) {
    auto& login = testing::AddCmd(*root, "login", "Sign in");
    login.LocalFlagsOwn().Bool(&flag, "ci-token", "", false, "");
    auto& doctor = testing::AddCmd(*root, "doctor", "Check the setup");
    doctor.LocalFlagsOwn().Bool(&flag, "online", "", false, "");
    auto& update = testing::AddCmd(*root, "update", "Update");
    update.aliases = {"upgrade"};
    for (const char* f : {"check", "yes"}) update.LocalFlagsOwn().Bool(&flag, f, "", false, "");
    auto& local = testing::AddCmd(*root, "local", "Local platform");
    local.LocalFlagsOwn().Bool(&flag, "https", "", false, "");
    testing::AddCmd(*root, "whoami", "Who am I");
    root->InitDefaultHelpCmd();
    applyHelp(*root);
    SetTraitsRoot(root.get());
  }
  // Runs before the base class part is destroyed, so the global pointer does not outlive the tree
  // and reach into a later test.
  ~TraitsTree() { SetTraitsRoot(nullptr); }
};

TEST(ClassifyFix, SafeToRunAndNeedsHuman) {
  TraitsTree t;
  struct Case {
    const char* line;
    bool safe;
    bool human;
  };
  // The pair false, false covers two kinds of line: those not found, such as "tessarin nosuch",
  // and known commands that are unsafe but need no person, such as "tessarin local", which writes
  // files and keeps running.
  const Case cases[] = {
      {"tessarin login", false, true},
      {"tessarin login --ci-token", false, false},
      {"tessarin doctor", true, false},
      {"tessarin doctor --online", true, false},
      {"tessarin update --check", true, false},
      {"tessarin update --yes", false, false},
      {"tessarin update", false, true},
      {"tessarin update --json", true, false},
      {"tessarin update --json --yes", false, false},
      {"tessarin upgrade --check", true, false},
      {"tessarin local --https", false, true},
      {"tessarin local", false, false},
      {"tessarin whoami", true, false},
      {"tessarin mock start --help", true, false},
      {"tessarin mock start -h", true, false},
      {"tessarin help mock start", true, false},
      {"tessarin", false, true},  // the bare program opens the interface
      {"tessarin --json", false, true},
      {"ls -la", false, false},
      {"", false, false},
      {"tessarin nosuch", false, false},
      {"tessarin zeta", false, false},  // a command without traits
      {"tessarin org delete org_1 --json", false, false},
      {"tessarin mock start --scenario workout", false, false},
  };
  for (const auto& c : cases) {
    auto [safe, human] = classifyFix(c.line);
    EXPECT_EQ(safe, c.safe) << c.line;
    EXPECT_EQ(human, c.human) << c.line;
  }
}

// Looks at the found value and the single traits, which classifyFix folds away: there "tessarin
// zeta" and "tessarin local" give the same pair.
TEST(TraitsForLine, FoundAndAdjusted) {
  TraitsTree t;
  auto [who, who_found] = traitsForLine("tessarin whoami");
  EXPECT_TRUE(who_found);
  EXPECT_TRUE(who.RequiresAuth && who.Network);
  EXPECT_FALSE(who.WritesFiles || who.Destructive || who.LongRunning || who.Interactive);

  auto [help, help_found] = traitsForLine("tessarin mock start --help");
  EXPECT_TRUE(help_found);
  // The row for "mock start" is long-running, so false shows that the help flag replaced the row.
  EXPECT_FALSE(help.LongRunning);

  auto [none, none_found] = traitsForLine("tessarin zeta");
  EXPECT_FALSE(none_found);

  // Fails if the --yes branch is ever tried before the --check branch, since --yes alone leaves
  // WritesFiles set.
  auto [check, check_found] = traitsForLine("tessarin update --check --yes");
  EXPECT_TRUE(check_found);
  EXPECT_TRUE(check.Network);
  EXPECT_FALSE(check.WritesFiles || check.Interactive) << "--check only reports, whatever else is given";

  // The argument org_1 must not keep the lookup from reaching "org delete".
  auto [del, del_found] = traitsForLine("tessarin org delete org_1 --json");
  EXPECT_TRUE(del_found);
  EXPECT_TRUE(del.Destructive);
}

TEST(SplitCommand, PathAndFlags) {
  struct Case {
    const char* line;
    const char* path;
    std::set<std::string> flags;
  };
  // The third row shows the cut at the first flag: "version" follows "--format=json", so the path
  // is empty although a command word is there. The second shows that an argument ahead of the
  // flags remains part of the path.
  const Case cases[] = {
      {"tessarin mock start --scenario workout", "mock start", {"--scenario"}},
      {"tessarin org delete org_1 --json", "org delete org_1", {"--json"}},
      {"tessarin --format=json version", "", {"--format"}},
      {"tessarin update -y --check", "update", {"-y", "--check"}},
      {"tessarin", "", {}},
  };
  for (const auto& c : cases) {
    auto [path, flags] = splitCommand(c.line);
    EXPECT_EQ(path, c.path) << c.line;
    EXPECT_EQ(flags, c.flags) << c.line;
  }
}

TEST(TraitsOf, AnnotationsWinOverTheTable) {
  TraitsTree t;
  lib::cmd::Command& zeta = t.Find("zeta");
  // zeta has no table row, so whatever is found further down comes from the annotations.
  EXPECT_FALSE(traitsOf(zeta).second);
  // Even "false" counts here, because it is the presence of this key that makes traitsOf read
  // annotations.
  zeta.annotations["requires_auth"] = "false";
  zeta.annotations["destructive"] = "true";
  auto [tr, found] = traitsOf(zeta);
  EXPECT_TRUE(found);
  EXPECT_TRUE(tr.Destructive);
  EXPECT_FALSE(tr.Network) << "a missing annotation is false";
  EXPECT_EQ(helpKey(*t.root), "");
  EXPECT_EQ(helpKey(t.Find("mock start")), "mock start");
}

TEST(HelpKey, ChildKeyIsTheChildsOwnKey) {
  // Below its own parent a child's key is made from the parent's; a child shared with
  // another parent keeps the key of the path it has.
  TraitsTree t;
  lib::cmd::Command& mock = t.Find("mock");
  lib::cmd::Command& auth = testing::AddCmd(mock, "auth", "Nested group", false);
  lib::cmd::Command& login = t.Find("login");
  // login was added under the root first and keeps that parent, so seen from auth it is a shared
  // child and takes the helpKey route.
  auth.AddShared(&login);
  struct Case {
    lib::cmd::Command* parent;
    lib::cmd::Command* child;
  };
  const Case cases[] = {{t.root.get(), &mock}, {&mock, &t.Find("mock start")}, {&mock, &auth}, {&auth, &login}};
  for (const auto& c : cases) {
    const std::string key = helpKey(*c.parent);
    EXPECT_EQ(childHelpKey(*c.parent, key, *c.child), helpKey(*c.child)) << helpKey(*c.child);
  }
  // The loop only compares two functions with each other, so this states the expected text
  // outright: "login", not "mock auth login".
  EXPECT_EQ(childHelpKey(auth, helpKey(auth), login), "login");
}

}  // namespace
}  // namespace cli
