// The checkout reader against checkouts that git made, and against hand-written layouts
// that it must leave to git.
#include <gtest/gtest.h>

#include "guard/guard.h"
#include "guard/testutil.h"

namespace guard {
namespace {

using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

std::string ReadAnswer(const std::string& dir) {
  RepoRead r = ReadGitRepo(dir);
  return r.ok ? r.repo + " @ " + r.branch : "not ok";
}

// The reader and git agree on what git made.
TEST(CheckoutReader, AgreesWithGit) {
  TempDir t;
  std::string main = t.str() + "/app";
  Sh("git init -q -b main '" + main + "' && cd '" + main +
     "' && git remote add origin git@github.com:Acme/Site.git && git commit -q --allow-empty -m one && "
     "git worktree add -q ../wt -b other && mkdir -p sub/deep");
  EXPECT_EQ(ReadAnswer(main), "Acme/Site @ main");
  EXPECT_EQ(ReadAnswer(main + "/sub/deep"), "Acme/Site @ main");
  EXPECT_EQ(ReadAnswer(t.str() + "/wt"), "Acme/Site @ other");
  EXPECT_EQ(ExecGitRepo(t.str() + "/wt"), (std::pair<std::string, std::string>{"Acme/Site", "other"}));

  Sh("cd '" + main + "' && git pack-refs --all && test ! -e .git/refs/heads/main");
  EXPECT_EQ(ReadAnswer(main), "Acme/Site @ main");
  EXPECT_EQ(ReadAnswer(t.str() + "/wt"), "Acme/Site @ other");

  Sh("cd '" + main + "' && git checkout -q --detach");
  EXPECT_EQ(ReadAnswer(main), "Acme/Site @ HEAD");

  // A branch without commits yet, and a URL remote.
  std::string fresh = t.str() + "/fresh";
  Sh("git init -q -b start '" + fresh + "' && cd '" + fresh +
     "' && git remote add origin https://gitlab.example:8443/group/sub/web.git");
  EXPECT_EQ(ReadAnswer(fresh), "sub/web @ ");

  std::string lone = t.str() + "/lone";
  Sh("git init -q -b trunk '" + lone + "' && cd '" + lone + "' && git commit -q --allow-empty -m one");
  EXPECT_EQ(ReadAnswer(lone), " @ trunk");

  // A submodule's .git file points to the parent's modules directory.
  Sh("cd '" + main + "' && git checkout -q main && git -c protocol.file.allow=always submodule add -q '" + lone +
     "' mod");
  auto [repo, branch] = ExecGitRepo(main + "/mod");
  EXPECT_EQ(branch, "trunk");
  EXPECT_EQ(ReadAnswer(main + "/mod"), repo + " @ trunk");

  // Includes and URL rewriting are git's to resolve: the reader steps aside and the
  // fallback answers.
  Sh("cd '" + main + "' && git config url.git@github.com:.insteadOf gh: && git checkout -q main");
  EXPECT_EQ(ReadAnswer(main), "not ok");
  EXPECT_EQ(GitRepo(main), (std::pair<std::string, std::string>{"Acme/Site", "main"}));
  Sh("cd '" + main + "' && git config --unset url.git@github.com:.insteadOf && git config include.path extra");
  EXPECT_EQ(ReadAnswer(main), "not ok");
  EXPECT_EQ(GitRepo(main), (std::pair<std::string, std::string>{"Acme/Site", "main"}));
}

TEST(CheckoutReader, HandWrittenLayouts) {
  TempDir t;
  auto repo = [&](const std::string& name, const std::string& config, const std::string& head = "ref: refs/heads/main") {
    std::string dir = t.str() + "/" + name;
    WriteFile(dir + "/.git/HEAD", head + "\n");
    WriteFile(dir + "/.git/config", config);
    WriteFile(dir + "/.git/refs/heads/main", "0123\n");
    return dir;
  };
  struct Case {
    std::string config, want;
  };
  const std::vector<Case> cases = {
      {"[core]\n\tbare = false\n[Remote   \"origin\"]\n\turl = \"git@h:o/quoted.git\"\n", "o/quoted @ main"},
      {"[remote \"origin\"]\n  url =\n  url = git@h:o/second.git\n", "o/second @ main"},
      {"[remote \"origin\"]\n  url = git@h:o/first.git\n  url = git@h:o/second.git\n", "o/first @ main"},
      {"[remote \"upstream\"]\n  url = git@h:o/up.git\n[remote \"origin\"]\n  fetch = x\n", " @ main"},
      {"[remote \"origin\"]\n[remote \"fork\"]\n  url = git@h:o/fork.git\n", " @ main"},
      {"# [include]\n; insteadOf\n[remote \"origin\"]\n  URL = git@h:o/c.git\n", "o/c @ main"},
      {"[remote \"x\"]\n  pushInsteadOf = y\n", "not ok"},
      {"[includeIf \"gitdir:~/w/\"]\n  path = w.inc\n", "not ok"},
      {"[core]\n  x = " + std::string(70 * 1024, 'a') + "\n", "not ok"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ReadAnswer(repo("r" + std::to_string(i), cases[i].config)), cases[i].want) << cases[i].config;
  }
  EXPECT_EQ(ReadAnswer(repo("nohead", "", "ref: refs/heads/gone")), " @ ");
  EXPECT_EQ(ReadAnswer(repo("other-ref", "", "ref: refs/remotes/origin/main")), " @ HEAD");

  // A branch that exists only in packed-refs.
  std::string packed = repo("packed", "", "ref: refs/heads/feat/x");
  WriteFile(packed + "/.git/packed-refs", "# pack-refs with: peeled\nabc refs/heads/feat/xy\nabc refs/heads/feat/x\n");
  EXPECT_EQ(ReadAnswer(packed), " @ feat/x");

  // A missing HEAD or config leaves the answer to git.
  std::string nohead = repo("missing-head", "");
  std::filesystem::remove(nohead + "/.git/HEAD");
  EXPECT_EQ(ReadAnswer(nohead), "not ok");
  std::string noconfig = repo("missing-config", "");
  std::filesystem::remove(noconfig + "/.git/config");
  EXPECT_EQ(ReadAnswer(noconfig), "not ok");

  // A .git file with a relative gitdir, and a linked worktree's commondir.
  std::string main = repo("main", "[remote \"origin\"]\n  url = git@h:o/main.git\n");
  WriteFile(main + "/.git/worktrees/w/HEAD", "ref: refs/heads/main\n");
  WriteFile(main + "/.git/worktrees/w/commondir", "../..\n");
  WriteFile(t.str() + "/w/.git", "gitdir: ../main/.git/worktrees/w\n");
  EXPECT_EQ(ReadAnswer(t.str() + "/w"), "o/main @ main");

  // A .git file that does not point anywhere ends the search, whatever lies above.
  WriteFile(main + "/inner/.git", "not a pointer\n");
  EXPECT_EQ(ReadAnswer(main + "/inner"), "not ok");
  EXPECT_EQ(ReadAnswer(t.str()), "not ok");
}

// The resolver of one hook call shares a checkout's walk and files between its
// directories; each directory must still get the answer of its own checkout, and a
// directory the reader cannot answer for still asks git.
TEST(CheckoutReader, OneResolverForManyDirectories) {
  TempDir t;
  auto repo = [&](const std::string& dir, const std::string& name, const std::string& branch) {
    WriteFile(dir + "/.git/HEAD", "ref: refs/heads/" + branch + "\n");
    WriteFile(dir + "/.git/config", "[remote \"origin\"]\n  url = git@h:o/" + name + ".git\n");
    WriteFile(dir + "/.git/refs/heads/" + branch, "0123\n");
  };
  std::string outer = t.str() + "/outer";
  repo(outer, "outer", "main");
  repo(outer + "/src/inner", "inner", "dev");
  WriteFile(outer + "/src/a/b/file", "");
  WriteFile(outer + "/src/inner/deep/file", "");
  WriteFile(outer + "/src/broken/.git", "not a pointer\n");
  WriteFile(outer + "/src/broken/x/file", "");

  std::vector<std::string> asked;
  GitRunFunc saved = GitRunner();
  GitRunner() = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    asked.push_back(args.at(1));
    return args.at(2) == "remote" ? "git@h:o/from-git.git\n" : "fallback\n";
  };
  RepoResolver resolve = GitResolver();
  using Answer = std::pair<std::string, std::string>;
  // Twice over and in an order that walks into a parent already known.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(resolve(outer + "/src/a/b"), (Answer{"o/outer", "main"}));
    EXPECT_EQ(resolve(outer + "/src/inner/deep"), (Answer{"o/inner", "dev"}));
    EXPECT_EQ(resolve(outer + "/src/a"), (Answer{"o/outer", "main"}));
    EXPECT_EQ(resolve(outer + "/src/inner"), (Answer{"o/inner", "dev"}));
    EXPECT_EQ(resolve(outer + "/src/broken/x"), (Answer{"o/from-git", "fallback"}));
    EXPECT_EQ(resolve(outer), (Answer{"o/outer", "main"}));
    EXPECT_EQ(resolve(""), Answer{});
  }
  GitRunner() = saved;
  // Only the directory the reader gives up on goes to git, once for each question.
  EXPECT_EQ(asked, (std::vector<std::string>{outer + "/src/broken/x", outer + "/src/broken/x"}));
  for (const std::string& dir : {outer + "/src/a/b", outer + "/src/inner/deep", outer}) {
    EXPECT_EQ(ReadAnswer(dir), resolve(dir).first + " @ " + resolve(dir).second) << dir;
  }
}

}  // namespace
}  // namespace guard
