// A personal rules file kept as a symbolic link: read through a link to a regular file
// of the person's, and that file then guarded like the guard's own; every other kind of
// link refused with a message that says how to mend it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "guard/packs.h"
#include "guard/rules.h"
#include "guard/rules_file.h"
#include "guard/testutil.h"
#include "lib/testutil.h"

namespace guard {
namespace {

namespace fs = std::filesystem;

// Asks on a read of any path ending in /secret.txt. The id belongs to this text alone, so seeing
// it in a result shows that the file behind the link was loaded.
constexpr std::string_view kRule =
    "rules:\n  - id: ask-dotfiles\n    action: file.read\n    where: {path: \"*/secret.txt\"}\n    verdict: ask\n";

// Members are initialised in the order they stand, so both temporary folders must come before the
// two paths built from them. The link goes at rules, and what it leads to goes in a separate
// folder.
class RulesLink : public ::testing::Test {
 protected:
  lib::testing::TempDir home, dotfiles;
  std::string rules = PersonalRulesPath(home.str());
  std::string target = dotfiles.str() + "/tessarin-rules.yaml";

  // Makes the folder but leaves rules.yaml absent, since create_symlink fails when the name is
  // taken.
  void SetUp() override { fs::create_directories(home.path() / ".tessarin/guard"); }

  // Evaluates a single action and joins the ids of its matches with commas, in match order. An
  // empty result means that no rule fired.
  std::string Ids(const Config& c, std::string kind, std::string path) {
    Decision d = Evaluate(c, {Action{std::move(kind), {{"path", std::move(path)}, {"via", "redirect"}}}}, lib::Time());
    std::string s;
    for (const Match& m : d.matches) s += (s.empty() ? "" : ",") + m.rule.id;
    return s;
  }
};

TEST_F(RulesLink, ALinkToTheirOwnFileIsReadAndGuarded) {
  testing::WriteFile(target, std::string(kRule));
  fs::create_symlink(target, rules);
  auto c = Load(home.str(), "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Ids(*c, "file.read", "/w/secret.txt"), "ask-dotfiles") << "the rules behind the link hold";
  // Follow hands back what realpath gives, so this equality needs a temporary folder whose own
  // path has no link in it.
  EXPECT_EQ(PersonalRulesTarget(home.str()), target);

  // The file behind the link is the guard's own, whichever way it is reached.
  EXPECT_EQ(Ids(*c, "file.write", target), "guard.protect-hooks");
  // Removing the folder would take the rules file with it, so a parent of the target counts as the
  // target.
  EXPECT_EQ(Ids(*c, "shell.rm_recursive", dotfiles.str()), "guard.protect-hooks");
  // The glob could expand to tessarin-rules.yaml, which is enough to count as a write to it.
  EXPECT_EQ(Ids(*c, "file.write", dotfiles.str() + "/tessarin-*"), "guard.protect-hooks");
  // A second link under a name that shares no text with the target: comparing path strings would
  // miss it, so the written path has to be resolved too.
  fs::create_symlink(target, dotfiles.str() + "/another-name");
  EXPECT_EQ(Ids(*c, "file.write", dotfiles.str() + "/another-name"), "guard.protect-hooks");
  // The rest of the dotfiles folder is the person's as before.
  EXPECT_EQ(Ids(*c, "file.write", dotfiles.str() + "/.bashrc-notes"), "");
  // The guard's hold on the file covers writes and removals, not reads.
  EXPECT_EQ(Ids(*c, "file.read", target), "");
}

TEST_F(RulesLink, APackIsAddedWhereTheLinkLeads) {
  testing::WriteFile(target, std::string(kRule));
  fs::create_symlink(target, rules);
  auto added = AddPack(rules, "risky-changes");
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_FALSE(added->added.empty());
  // Catches a save that swaps a new file into the link's place, which would leave the dotfiles
  // copy stale.
  EXPECT_TRUE(fs::is_symlink(rules)) << "the link stays a link";
  // Read at the target's own path, so both the old rule and the new one must be in the file behind
  // the link.
  const std::string text = lib::testing::ReadText(target);
  EXPECT_NE(text.find("ask-dotfiles"), std::string::npos) << text;
  EXPECT_NE(text.find(added->added[0]), std::string::npos) << text;
  auto c = Load(home.str(), "");
  ASSERT_TRUE(c) << c.error().Message();

  // A link the guard does not follow is refused by the pack too, and the message says
  // how to mend it.
  fs::remove(target);
  // The link now dangles: realpath fails with ENOENT, which picks the "does not exist" wording.
  auto refused = AddPack(rules, "risky-changes");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("which does not exist"), std::string::npos) << refused.error().Message();
  // Opening a dangling link with creation allowed would make the file at its far end.
  EXPECT_FALSE(fs::exists(target)) << "nothing is written where a dangling link points";
}

TEST_F(RulesLink, LinksTheGuardDoesNotFollowSayWhatToDo) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"dangling", [&] { fs::create_symlink(dotfiles.str() + "/gone.yaml", rules); }, "which does not exist"},
      {"a folder", [&] { fs::create_directory_symlink(dotfiles.str(), rules); }, "which is not a regular file"},
      {"a FIFO",
       [&] {
         // An ASSERT inside a lambda leaves the lambda, not the test. The FIFO is judged by lstat
         // before any open, which matters because opening one to read can block until a writer
         // comes.
         ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
         fs::create_symlink(target, rules);
       },
       "which is not a regular file"},
      {"a loop", [&] { fs::create_symlink(rules, rules); }, "which cannot be resolved"},
  };
  for (const Case& c : cases) {
    // Removes the link itself, not what it leads to, so the FIFO of an earlier case needs the
    // second call. Removing a name that is absent is no error.
    fs::remove(rules);
    fs::remove(target);
    c.make();
    auto loaded = Load(home.str(), "");
    ASSERT_FALSE(loaded) << c.name;
    const std::string m = loaded.error().Message();
    EXPECT_NE(m.find(rules), std::string::npos) << c.name << ": " << m;
    EXPECT_NE(m.find(c.says), std::string::npos) << c.name << ": " << m;
    EXPECT_NE(m.find("replace the link with the rules file itself, or point it at a regular file of yours"),
              std::string::npos)
        << c.name << ": " << m;
    // A refusal comes with an empty target, so no file is named as the guard's own.
    EXPECT_EQ(PersonalRulesTarget(home.str()), "") << c.name;
  }
}

TEST_F(RulesLink, TheProgramsOwnFilesAreNotFollowed) {
  testing::WriteFile(target, "exceptions: []\n");
  // The target is a regular file of this user, which would pass behind rules.yaml. The refusal
  // therefore comes from the file's role and not from where the link leads.
  fs::create_symlink(target, home.str() + "/.tessarin/guard/exceptions.yaml");
  auto loaded = Load(home.str(), "");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Message().find("does not follow for this file: replace the link with the file itself"),
            std::string::npos)
      << loaded.error().Message();

  lib::testing::TempDir repo;
  // Clears the first fault, so that the load below can fail only over the repository's link.
  fs::remove(home.str() + "/.tessarin/guard/exceptions.yaml");
  fs::create_directories(repo.path() / ".tessarin");
  fs::create_symlink(target, repo.str() + "/.tessarin/guard.yaml");
  EXPECT_FALSE(Load(home.str(), repo.str())) << "a repository's file never leads the guard elsewhere";
}

TEST_F(RulesLink, ATargetOfAnotherUserIsRefused) {
  // Only root can make a file of another user here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::WriteFile(target, std::string(kRule));
  // Any uid but the effective one will do: Follow compares the owner with geteuid, which is 0
  // here.
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  fs::create_symlink(target, rules);
  auto loaded = Load(home.str(), "");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Message().find("which belongs to another user"), std::string::npos);
}

}  // namespace
}  // namespace guard
