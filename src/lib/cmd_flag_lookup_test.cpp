#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/cmd.h"

namespace {

using lib::cmd::Command;

// FlagNamed and FlagWithShorthand answer what the built set answers, on a tree where
// flags shadow each other's names and shorthands at every level:
//   root  persistent: --alpha/-a --beta/-b --zeta/-z --mode/-m
//   mid   persistent: --beta/-x (shadows root's beta) --omega/-z --apple/-z (two -z, name order)
//         local:      --mid-only/-o
//   leaf  local:      --alpha/-l (shadows root's alpha; root's -a no longer reaches leaf)
//         persistent: --mode (no shorthand: root's -m is shadowed by name)
struct ShadowTree {
  Command root{"root"};
  Command* mid = nullptr;
  Command* leaf = nullptr;
  bool b[12] = {};
  std::string s;

  ShadowTree() {
    auto& rp = root.PersistentFlags();
    rp.Bool(&b[0], "alpha", "a", false, "");
    rp.Bool(&b[1], "beta", "b", false, "");
    rp.Bool(&b[2], "zeta", "z", false, "");
    rp.String(&s, "mode", "m", "", "");
    mid = &root.Add(std::make_unique<Command>("mid"));
    mid->PersistentFlags().Bool(&b[3], "beta", "x", false, "");
    mid->PersistentFlags().Bool(&b[4], "omega", "z", false, "");
    mid->PersistentFlags().Bool(&b[5], "apple", "z", false, "");
    mid->LocalFlagsOwn().Bool(&b[6], "mid-only", "o", false, "");
    leaf = &mid->Add(std::make_unique<Command>("leaf"));
    leaf->LocalFlagsOwn().Bool(&b[7], "alpha", "l", false, "");
    leaf->PersistentFlags().Bool(&b[8], "mode", "", false, "");
  }
};

TEST(CmdFlagLookup, AgreesWithTheBuiltSetAtEveryLevel) {
  ShadowTree t;
  const char* names[] = {"alpha", "beta", "zeta", "mode", "omega", "apple", "mid-only", "help", ""};
  const char* shorts[] = {"a", "b", "z", "m", "x", "o", "l", "h", ""};
  for (Command* c : {&t.root, t.mid, t.leaf}) {
    lib::cmd::FlagSet all = c->Flags();
    for (const char* n : names) EXPECT_EQ(c->FlagNamed(n), all.Lookup(n)) << c->Name() << " --" << n;
    for (const char* sh : shorts) EXPECT_EQ(c->FlagWithShorthand(sh), all.LookupShort(sh)) << c->Name() << " -" << sh;
  }
}

TEST(CmdFlagLookup, NearestFlagOfANameWinsAndShadowedShorthandsDoNotReach) {
  ShadowTree t;
  // Leaf's own alpha hides root's, and with it root's -a.
  EXPECT_EQ(t.leaf->FlagNamed("alpha")->shorthand, "l");
  EXPECT_EQ(t.leaf->FlagWithShorthand("a"), nullptr);
  // mid's beta hides root's: -b no longer reaches below mid, -x does.
  EXPECT_EQ(t.leaf->FlagWithShorthand("b"), nullptr);
  EXPECT_EQ(t.leaf->FlagWithShorthand("x")->name, "beta");
  // Two of mid's flags share -z: the first in name order counts, before root's zeta.
  EXPECT_EQ(t.leaf->FlagWithShorthand("z")->name, "apple");
  EXPECT_EQ(t.root.FlagWithShorthand("z")->name, "zeta");
  // Leaf's mode has no shorthand and hides root's -m.
  EXPECT_EQ(t.leaf->FlagWithShorthand("m"), nullptr);
  EXPECT_NE(t.mid->FlagWithShorthand("m"), nullptr);
  // A local flag stays where it is defined.
  EXPECT_EQ(t.leaf->FlagNamed("mid-only"), nullptr);
  EXPECT_EQ(t.leaf->FlagWithShorthand("o"), nullptr);
}

TEST(CmdFlagLookup, FindSkipsValuesOfInheritedFlags) {
  // The word scans use the lookups: an inherited flag that takes a value takes the next
  // word with it, one that takes none leaves it as a command word.
  ShadowTree t;
  auto found = t.root.Find({"--mode", "mid", "mid", "-z", "leaf"});
  EXPECT_EQ(found.cmd, t.leaf);
  found = t.root.Find({"-m", "mid", "mid"});
  EXPECT_EQ(found.cmd, t.mid);
  EXPECT_EQ(t.root.NonFlagWords({"-m", "x", "mid", "-b", "leaf"}), (lib::cmd::Args{"mid", "leaf"}));
}

}  // namespace
