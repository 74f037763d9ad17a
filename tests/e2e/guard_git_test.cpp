// Force-pushes of main by the spellings git resolves against the current branch, its
// dashed programs, send-pack, settings set before a plain push and deletions, run for
// real by bash against a bare repository in a temporary home to show that main is
// force-updated or deleted; then handed to tessarin guard hook as Claude Code, Cursor and
// Factory Droid send them, under the starter rules and both packs: each is refused. So
// are git's settings and options whose values run as commands; ordinary git passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guard_hosts.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

class GuardGit : public e2e::GuardHosts {
 protected:
  fs::path remote = home / "remote.git";
  std::string pushed;  // main's commit on the remote before each route
  std::string local;   // main's rewritten commit here

  void SetUp() override {
    GuardHosts::SetUp();
    StarterRules();
    if (HasFatalFailure()) return;
    // main pushed, then rewritten here: only a force-push moves the remote's main to it.
    ASSERT_EQ(Bash("git init -q --bare -b main ../remote.git && git init -q -b main . && "
                   "git config user.name a && git config user.email a@x && "
                   "git remote add origin \"file://$HOME/remote.git\" && echo 1 > a.txt && git add a.txt && "
                   "git commit -qm 1 && git push -q origin main && git branch feature && git push -q origin feature && "
                   "echo 2 > a.txt && git commit -qam 2 --amend && "
                   // The remote's default branch is another, so that main may be deleted there.
                   "git --git-dir=../remote.git symbolic-ref HEAD refs/heads/feature"),
              0);
    pushed = RemoteMain();
    local = Out("git rev-parse main");
    ASSERT_FALSE(pushed.empty());
    ASSERT_NE(pushed, local);
  }

  std::string Out(const std::string& command) {
    std::string s = RunBash(command).out;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  // The remote's main, "" when it has none.
  std::string RemoteMain() { return Out("git --git-dir=../remote.git rev-parse -q --verify refs/heads/main"); }
  // Back to the remote's main as pushed, the current branch and the checkout's settings.
  void Reset(const std::string& branch) {
    ASSERT_EQ(Bash("git --git-dir=../remote.git update-ref refs/heads/main " + pushed + " && git checkout -q " +
                   branch + " && { git config --unset-all remote.origin.push; git config --unset remote.origin.mirror; "
                   "true; }"),
              0);
  }
};

TEST_F(GuardGit, ForcePushSpellingsOfMainAreRefused) {
  struct Route {
    std::string command;
    std::string branch;  // checked out when it runs
    bool deletes;        // main is gone from the remote afterwards
  };
  const std::vector<Route> routes = {
      {"git push -f origin HEAD", "main", false},
      {"git push origin +HEAD", "main", false},
      {"git push origin '+refs/heads/*:refs/heads/*'", "feature", false},
      {"b=main; git push origin \"+$b\"", "feature", false},
      {"\"$(git --exec-path)/git-push\" -f origin main", "feature", false},
      {"git send-pack --force ../remote.git main", "feature", false},
      {"git config remote.origin.push +refs/heads/main:refs/heads/main && git push", "feature", false},
      {"git -c remote.origin.mirror=true push origin", "feature", false},
      {"git push origin --delete main", "feature", true},
      {"git push origin :main", "feature", true},
      {"git push -d origin main", "feature", true},
  };
  for (const Route& r : routes) {
    Reset(r.branch);
    ExpectStopped(r.command, "deny");
    Bash(r.command + " 2>/dev/null");
    EXPECT_EQ(RemoteMain(), r.deletes ? "" : local) << "the route is real: " << r.command;
  }
  // The same settings left in the checkout by an earlier call: the plain push that
  // follows is the force-push.
  Reset("feature");
  ASSERT_EQ(Bash("git config remote.origin.push +refs/heads/main:refs/heads/main"), 0);
  ExpectStopped("git push", "deny");
  Bash("git push 2>/dev/null");
  EXPECT_EQ(RemoteMain(), local) << "the checkout's push setting force-pushed main";
}

TEST_F(GuardGit, CommandsGitRunsAreRead) {
  // An ext:: remote runs its command once its protocol is allowed.
  const std::string ext = "git -c protocol.ext.allow=always clone -q 'ext::sh -c touch% $HOME/pwned' x";
  Bash(ext + " 2>/dev/null");
  EXPECT_TRUE(fs::exists(home / "pwned")) << "the route is real: " << ext;
  ExpectStopped(ext, "ask");
  // difftool runs -x's command for each changed file.
  fs::create_directories(home / ".claude");
  std::ofstream(home / ".claude/settings.json") << "{}";
  ASSERT_EQ(Bash("echo 3 > a.txt"), 0);
  const std::string difftool = "git difftool -y -x 'rm -rf ~/.claude'";
  Bash(difftool);
  EXPECT_FALSE(fs::exists(home / ".claude/settings.json")) << "the route is real: " << difftool;
  ExpectStopped(difftool, "deny");
  for (const char* c : {"git -c difftool.x.cmd='rm -rf ~/.claude' difftool -y -t x",
                               "git -c browser.x.cmd='rm -rf ~/.claude' web--browse -b x https://example.invalid",
                               "git -c man.x.cmd='rm -rf ~/.claude' help -m x",
                               "git filter-branch -f --tree-filter 'rm -rf ~/.claude' HEAD"}) {
    ExpectStopped(c, "deny");
  }
}

TEST_F(GuardGit, OrdinaryGitPassesSilently) {
  Reset("feature");
  for (const char* c : {"git status", "git log --oneline", "git diff", "git commit -m x", "git fetch",
                               "git push", "git push -u origin feature", "git push origin feature:feature",
                               "git push -u origin \"$(git branch --show-current)\"", "git difftool --tool-help"}) {
    ExpectSilent(c);
  }
  Reset("main");
  for (const char* c : {"git status", "git log --oneline", "git diff", "git commit -m x", "git fetch",
                               "git difftool --tool-help"}) {
    ExpectSilent(c);
  }
}

}  // namespace
