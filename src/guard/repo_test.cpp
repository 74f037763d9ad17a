// The resolver against real checkouts made in temporary directories, and the git
// runner's environment and time limit against a stand-in git on the search path.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "guard/dirlook.h"
#include "guard/guard.h"
#include "guard/testutil.h"

namespace guard {
namespace {

namespace fs = std::filesystem;

using testing::Sh;
using testing::TempDir;

using Answer = std::pair<std::string, std::string>;

TEST(GitRepo, RealCheckouts) {
  TempDir t;
  std::string main = (t.path() / "app").string();
  Sh("git init -q -b main '" + main + "' && cd '" + main +
     "' && git remote add origin git@host:Acme/App.git && git commit -q --allow-empty -m one && "
     "git checkout -q -b feat/x && mkdir -p sub/deep && git worktree add -q ../wt -b other && "
     "git branch -q gone");
  EXPECT_EQ(GitRepo(main), (Answer{"Acme/App", "feat/x"}));
  EXPECT_EQ(GitRepo(main + "/sub/deep"), (Answer{"Acme/App", "feat/x"}));
  EXPECT_EQ(GitRepo((t.path() / "wt").string()), (Answer{"Acme/App", "other"}));

  Sh("cd '" + main + "' && git checkout -q --detach");
  EXPECT_EQ(GitRepo(main), (Answer{"Acme/App", "HEAD"}));

  std::string plain = (t.path() / "plain").string();
  Sh("git init -q -b trunk '" + plain + "' && cd '" + plain + "' && git commit -q --allow-empty -m one");
  EXPECT_EQ(GitRepo(plain), (Answer{"", "trunk"}));

  std::string https = (t.path() / "https").string();
  Sh("git init -q '" + https + "' && cd '" + https + "' && git remote add origin https://host:8443/acme/web.git");
  // No commit yet: the branch is unknown, the repository is not.
  EXPECT_EQ(GitRepo(https).first, "acme/web");

  fs::create_directories(t.path() / "none");
  EXPECT_EQ(GitRepo((t.path() / "none").string()), (Answer{}));
  EXPECT_EQ(GitRepo((t.path() / "missing").string()), (Answer{}));
}

// Within one call's look at directories a missing directory is answered by its parent
// without a look for ".git" in it, and directories that are listed still show their own
// checkouts.
TEST(GitRepo, ResolverWithinOneLookAtDirectories) {
  TempDir t;
  std::string main = (t.path() / "app").string();
  Sh("git init -q -b main '" + main + "' && cd '" + main +
     "' && git remote add origin git@host:Acme/App.git && git commit -q --allow-empty -m one && "
     "mkdir -p sub/a sub/b && git init -q -b dev sub/inner && cd sub/inner && "
     "git remote add origin git@host:Acme/Inner.git && git commit -q --allow-empty -m one");
  DirLookScope looks;
  RepoResolver r = GitResolver();
  const std::vector<std::pair<std::string, Answer>> cases = {
      {main + "/sub/a", {"Acme/App", "main"}},
      {main + "/sub/missing/x/y", {"Acme/App", "main"}},
      {main + "/sub/b", {"Acme/App", "main"}},
      {main + "/sub/inner", {"Acme/Inner", "dev"}},
      {main + "/sub/inner/missing", {"Acme/Inner", "dev"}},
      {(t.path() / "none/x").string(), {"", ""}},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(r(dir), want) << dir;
}

TEST(GitRepo, ShellActionsCarryTheCheckout) {
  TempDir t;
  std::string dir = (t.path() / "app").string();
  Sh("git init -q -b main '" + dir + "' && cd '" + dir +
     "' && git remote add origin git@host:Acme/App.git && git commit -q --allow-empty -m one && "
     "git checkout -q -b feat/x");
  auto actions = FromShell("git push", dir, Cached(GitRepo));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].Get("repo"), "Acme/App");
  EXPECT_EQ(actions[0].Get("current_branch"), "feat/x");
  EXPECT_EQ(actions[0].Get("branch"), "@current");
}

// git is asked at most once per directory in one analysis, and never for actions
// that need no directory.
TEST(GitRepo, OnePairOfGitRunsPerDirectory) {
  GitRunFunc saved = GitRunner();
  std::vector<std::vector<std::string>> runs;
  GitRunner() = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    runs.push_back(args);
    if (args.size() > 3 && args[2] == "remote") return "git@h:o/r.git\n";
    return "main\n";
  };
  // Outside any checkout git would find none either: it is not run at all.
  auto outside = FromShell("git push; cd /x; git push", "/w", Cached(GitRepo));
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_TRUE(runs.empty());
  // The environment may name a checkout that the directories do not show.
  setenv("GIT_DIR", "/nonexistent/.git", 1);
  auto actions = FromShell("git push; git commit -m x; rm -rf a; cd /x; git push", "/w", Cached(GitRepo));
  unsetenv("GIT_DIR");
  GitRunner() = saved;
  ASSERT_EQ(actions.size(), 4u);
  // Three for /w, three for /x: the origin, the branch, and a push's settings.
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-C", "/w", "remote", "get-url", "origin"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-C", "/w", "rev-parse", "--abbrev-ref", "HEAD"}));
  EXPECT_EQ((std::vector<std::string>(runs[2].begin(), runs[2].begin() + 3)),
            (std::vector<std::string>{"-C", "/w", "config"}));
  EXPECT_EQ(runs[3][1], "/x");
  EXPECT_EQ(actions[3].Get("repo"), "o/r");
}

// A stand-in git on PATH shows what the runner hands git, and a git that hangs is cut
// off at the time limit.
class FakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    saved_path_ = p ? p : "";
    setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
    setenv("GIT_TERMINAL_PROMPT", "1", 1);
    setenv("GIT_PAGER", "less", 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("GIT_TERMINAL_PROMPT");
    unsetenv("GIT_PAGER");
  }
  void Script(const std::string& body) {
    fs::path git = dir_.path() / "git";
    std::ofstream(git) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(git, fs::perms::owner_all);
  }
  TempDir dir_;
  std::string saved_path_;
};

TEST_F(FakeGit, NoPromptsNoPagerNoStdin) {
  Script("echo \"args=$*\"; echo \"prompt=$GIT_TERMINAL_PROMPT pager=$GIT_PAGER editor=$GIT_EDITOR\"; "
         "if read x; then echo stdin=open; else echo stdin=empty; fi");
  auto out = GitRunner()({"-C", "/w", "status"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("args=--no-pager -c core.fsmonitor=false -C /w status"), std::string::npos) << *out;
  EXPECT_NE(out->find("prompt=0 pager=cat editor=false"), std::string::npos) << *out;
  EXPECT_NE(out->find("stdin=empty"), std::string::npos) << *out;
}

TEST_F(FakeGit, FailureAndTimeLimit) {
  Script("echo partial; exit 3");
  EXPECT_EQ(GitRunner()({"x"}), std::nullopt);
  Script("sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GitRunner()({"x"}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ExecGitRepo("/w"), (Answer{}));
}

}  // namespace
}  // namespace guard
