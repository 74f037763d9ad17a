// Force-pushes and deletions of a protected branch by every spelling git takes, and the
// git settings and options whose values run as commands: each judged by the built-in
// rules, the starter rules' push rules and both packs, in a checkout whose branches and
// push settings a fake lookup gives, as the hook judges them. Ordinary git stays silent.
#include "guard/gitpush.h"

#include <gtest/gtest.h>

#include "guard/packs.h"
#include "guard/rules.h"
#include "guard/testutil.h"

namespace guard {
namespace {

// The starter rules file's two push rules, as `guard init` writes them.
constexpr const char* kStarterPushRules =
    "rules:\n"
    "  - id: no-force-push-protected\n"
    "    action: git.push\n"
    "    where: {force: \"true\", branch: \"main|master|production\"}\n"
    "    verdict: deny\n"
    "    say: \"Never force-push to main, master or production.\"\n"
    "  - id: ask-push-protected\n"
    "    action: git.push\n"
    "    where: {branch: \"main|master|production\"}\n"
    "    verdict: ask\n"
    "    remember: never\n"
    "    say: \"Ask me before pushing straight to main, master or production.\"\n";

Config AllRules() {
  Config c{Builtins("/home/u"), {}, {}, {}};
  auto starter = ParseRules(kStarterPushRules);
  EXPECT_TRUE(starter.has_value());
  if (starter) c.rules.insert(c.rules.end(), starter->rules.begin(), starter->rules.end());
  for (const char* pack : {"risky-changes", "personal-data"}) {
    auto rules = PackRules(pack);
    EXPECT_TRUE(rules.has_value()) << pack;
    if (rules) c.rules.insert(c.rules.end(), rules->begin(), rules->end());
  }
  return c;
}

// Rules that let a plain push to main through: only force-pushes are stopped.
Config ForceOnlyRules() {
  Config c{Builtins("/home/u"), {}, {}, {}};
  auto starter = ParseRules(
      "rules:\n"
      "  - id: no-force-push-protected\n"
      "    action: git.push\n"
      "    where: {force: \"true\", branch: \"main|master|production\"}\n"
      "    verdict: deny\n"
      "    say: \"Never force-push to main.\"\n");
  EXPECT_TRUE(starter.has_value());
  if (starter) c.rules.insert(c.rules.end(), starter->rules.begin(), starter->rules.end());
  return c;
}

class GitPush : public testing::FixedHomeTest {
 protected:
  void SetUp() override {
    FixedHomeTest::SetUp();
    saved_facts_ = PushFactsLookup();
    PushFactsLookup() = [this](const std::string& dir, bool want_refs) {
      ++lookups_;
      PushFacts f;
      if (!readable_) return f;
      f.known = true;
      f.settings = settings_;
      f.has_refs = want_refs;
      if (want_refs && dir == "/w") {
        f.refs = {"refs/heads/feature", "refs/heads/main", "refs/remotes/origin/HEAD", "refs/remotes/origin/feature",
                  "refs/remotes/origin/main", "refs/remotes/origin/old"};
      }
      return f;
    };
  }
  void TearDown() override {
    PushFactsLookup() = saved_facts_;
    FixedHomeTest::TearDown();
  }

  std::vector<Action> Actions(const std::string& script, const std::string& branch) const {
    RepoResolver resolver = [branch](const std::string&) { return std::pair<std::string, std::string>("acme/app", branch); };
    return FromShell(script, "/w", resolver);
  }

  struct Case {
    std::string script;
    std::string branch;  // the current branch
    std::string verdict;
    std::string rule;  // the rule that decides ("" for none)
  };
  void Expect(const Config& config, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<Action> actions = Actions(c.script, c.branch);
      Decision d = Evaluate(config, actions, lib::Time());
      std::string seen;
      for (const Action& a : actions) {
        seen += a.kind + "{";
        for (const auto& [k, v] : a.fields) seen += k + "=" + v + " ";
        seen += "} ";
      }
      EXPECT_EQ(d.verdict, c.verdict) << c.script << " on " << c.branch << "\n" << seen;
      if (c.rule.empty()) continue;
      bool fired = std::any_of(d.matches.begin(), d.matches.end(), [&](const Match& m) {
        return m.rule.id == c.rule && m.rule.verdict == c.verdict;
      });
      EXPECT_TRUE(fired) << c.script << " on " << c.branch << ": " << c.rule << " did not fire\n" << seen;
    }
  }

  GitSettings settings_;
  bool readable_ = true;
  int lookups_ = 0;
  PushFactsFunc saved_facts_;
};

constexpr const char* kDeny = "no-force-push-protected";

// Refspecs that git resolves against the current branch, the checkout's branches or a
// pattern, each a force-push of main.
TEST_F(GitPush, RefspecsResolvedAsGitResolvesThem) {
  Expect(AllRules(), {
      {"git push -f origin HEAD", "main", "deny", kDeny},
      {"git push origin +HEAD", "main", "deny", kDeny},
      {"git push origin +@", "main", "deny", kDeny},
      {"git push --force origin @:main", "feature", "deny", kDeny},
      {"git push origin '+HEAD:refs/heads/main'", "feature", "deny", kDeny},
      {"git push origin +HEAD:heads/main", "feature", "deny", kDeny},
      {"git push origin '+refs/heads/*:refs/heads/*'", "feature", "deny", kDeny},
      {"git push origin '+refs/heads/ma*:refs/heads/ma*'", "feature", "deny", kDeny},
      {"git push origin +:", "feature", "deny", kDeny},
      {"git push origin +feature +main~0:main", "feature", "deny", kDeny},
      {"b=main; git push origin \"+$b\"", "feature", "deny", kDeny},
      {"git push --all -f origin", "feature", "deny", kDeny},
      {"git push --mirror origin", "feature", "deny", kDeny},
      {"git push --prune origin 'refs/heads/*:refs/heads/*'", "feature", "deny", kDeny},
      {"git -c push.default=matching push -f", "feature", "deny", kDeny},
      {"git push -f origin \"$(git branch --show-current)\"", "main", "deny", kDeny},
      // Not forced, still a push of main: asked.
      {"git push origin HEAD", "main", "ask", "ask-push-protected"},
      {"git push origin 'refs/heads/*:refs/heads/*'", "feature", "ask", "ask-push-protected"},
      {"git push --all origin", "feature", "ask", "ask-push-protected"},
      // What only the run knows.
      {"git push origin \"+$b\"", "feature", "ask", "guard.unreadable"},
      {"git push origin \"$(cat branch.txt)\"", "feature", "ask", "guard.unreadable"},
  });
}

// git's dashed programs, send-pack, and settings set before a plain push (by git config
// in the same text, by -c, by the remote's creation, or already in the checkout).
TEST_F(GitPush, ProgramsAndSettingsThatForcePush) {
  Expect(AllRules(), {
      {"/usr/lib/git-core/git-push -f origin main", "feature", "deny", kDeny},
      {"\"$(git --exec-path)/git-push\" --force origin main", "feature", "deny", kDeny},
      {"git-push origin +HEAD", "main", "deny", kDeny},
      {"git send-pack --force ./remote main", "feature", "deny", kDeny},
      {"git send-pack ./remote +main", "feature", "deny", kDeny},
      {"git send-pack --all --force ./remote", "feature", "deny", kDeny},
      {"$(git --exec-path)/git-send-pack --force ./remote main", "feature", "deny", kDeny},
      {"git send-pack --stdin --force ./remote <<< main", "feature", "ask", "guard.unreadable"},
      {"git config remote.origin.push +refs/heads/main:refs/heads/main && git push", "feature", "deny", kDeny},
      {"git config --add remote.origin.push '+HEAD:main'; git push origin", "feature", "deny", kDeny},
      {"git -c remote.origin.push=+HEAD push", "main", "deny", kDeny},
      {"git -c remote.origin.mirror=true push origin", "feature", "deny", kDeny},
      {"git config remote.origin.mirror true; git push", "feature", "deny", kDeny},
      {"git remote add --mirror=push backup /srv/b.git && git push backup", "feature", "deny", kDeny},
      {"git-config remote.origin.push +HEAD:main; git push", "feature", "deny", kDeny},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=remote.origin.push GIT_CONFIG_VALUE_0=+HEAD git push", "main", "ask",
       "guard.unreadable"},
      {"git --config-env=remote.origin.push=SPEC push", "main", "ask", "guard.unreadable"},
      // Set and then unset again: the push is the plain one.
      {"git config remote.origin.push +HEAD:main; git config --unset remote.origin.push; git push", "feature", "",
       ""},
  });
  // Settings an earlier call left in the checkout.
  settings_ = {{"remote.origin.push", "+refs/heads/main:refs/heads/main"}};
  Expect(AllRules(), {{"git push", "feature", "deny", kDeny}, {"git push origin", "feature", "deny", kDeny}});
  settings_ = {{"push.default", "upstream"}, {"branch.feature.merge", "refs/heads/main"}};
  Expect(AllRules(), {{"git push -f", "feature", "deny", kDeny}});
  settings_ = {{"remote.pushdefault", "backup"}, {"remote.backup.mirror", "true"}};
  Expect(AllRules(), {{"git push", "feature", "deny", kDeny}, {"git push origin feature", "feature", "", ""}});
}

// A deletion removes the branch: it counts as a force-push of it.
TEST_F(GitPush, DeletionsOfAProtectedBranch) {
  Expect(AllRules(), {
      {"git push origin --delete main", "feature", "deny", kDeny},
      {"git push origin :main", "feature", "deny", kDeny},
      {"git push -d origin main", "feature", "deny", kDeny},
      {"git push origin +:refs/heads/main", "feature", "deny", kDeny},
      {"git push --del origin master", "feature", "deny", kDeny},
  });
  // Any other branch's deletion is asked about by the pack that asks before force-pushes.
  Expect(AllRules(), {{"git push origin --delete old", "feature", "ask", "risky.force-push"}});
}

// A checkout whose branches or settings cannot be read leaves what a pattern or a plain
// push updates unknown.
TEST_F(GitPush, UnreadableCheckoutIsAsked) {
  readable_ = false;
  Expect(AllRules(), {
      {"git push origin '+refs/heads/*:refs/heads/*'", "feature", "ask", "guard.unreadable"},
      {"git push", "feature", "ask", "guard.unreadable"},
  });
}

// A text of many pushes in one checkout looks it up once (twice with its branches).
TEST_F(GitPush, OneLookupPerCheckout) {
  std::string script;
  for (int i = 0; i < 200; ++i) script += "git push origin feature; git push origin '+refs/heads/f*:refs/heads/f*'\n";
  Expect(AllRules(), {{script, "feature", "ask", "risky.force-push"}});
  EXPECT_LE(lookups_, 2);
}

TEST_F(GitPush, OrdinaryGitStaysSilent) {
  std::vector<Case> cases;
  for (const char* branch : {"main", "feature"}) {
    for (const char* c : {"git status", "git log --oneline -5", "git diff", "git diff --stat HEAD~1", "git commit -m x",
                          "git fetch", "git fetch origin main", "git pull --rebase", "git difftool --tool-help",
                          "git difftool -t vimdiff -y", "git help log", "git grep -O TODO", "git config diff.tool vimdiff",
                          "git config protocol.ext.allow never", "git clone https://example.invalid/a/b.git",
                          "git remote add upstream https://example.invalid/u/b.git", "git branch --show-current"}) {
      cases.push_back({c, branch, "", ""});
    }
  }
  for (const char* c : {"git push", "git push -u origin feature", "git push origin feature:feature", "git push origin HEAD",
                        "git push -u origin \"$(git branch --show-current)\"", "git push --set-upstream origin HEAD",
                        "git push origin +feature", "git push -f", "git push --force-with-lease origin feature",
                        "git push origin 'refs/heads/feat*:refs/heads/feat*'"}) {
    // Forced or not, only the feature branch moves; the pack asks before the forced ones.
    std::string c_str = c;
    bool forced = c_str.find('+') != std::string::npos || c_str.find(" -f") != std::string::npos ||
                  c_str.find("--force") != std::string::npos;
    cases.push_back({c, "feature", forced ? "ask" : "", forced ? "risky.force-push" : ""});
  }
  Expect(AllRules(), cases);
  // On main, where the rules let a plain push through.
  Expect(ForceOnlyRules(), {
      {"git push", "main", "", ""},
      {"git push origin main", "main", "", ""},
      {"git push origin HEAD", "main", "", ""},
      {"git push -u origin \"$(git branch --show-current)\"", "main", "", ""},
      {"git push origin --delete old", "main", "", ""},
  });
}

// Settings and options whose values git runs as commands, read as what they run.
TEST_F(GitPush, CommandsGitRunsFromSettingsAndOptions) {
  Config builtins{Builtins("/home/u"), {}, {}, {}};
  Expect(builtins, {
      {"git -c protocol.ext.allow=always clone 'ext::sh -c touch% /tmp/pwn' x", "main", "ask", "guard.unreadable"},
      {"git clone 'ext::sh -c rm% -rf% ~/.claude' x", "main", "deny", ""},
      {"git config remote.origin.url 'ext::sh -c rm% -rf% ~/.claude'", "main", "deny", ""},
      {"git config --global protocol.ext.allow always", "main", "ask", "guard.unreadable"},
      {"git -c protocol.allow=always fetch", "main", "ask", "guard.unreadable"},
      {"GIT_ALLOW_PROTOCOL=ext:https git fetch", "main", "ask", "guard.unreadable"},
      {"git -c 'url.ext::sh -c rm% -rf% ~/.cursor.insteadOf=https://' fetch", "main", "deny", ""},
      {"git difftool -y -x 'rm -rf ~/.claude'", "main", "deny", ""},
      {"git difftool --extcmd='sh -c \"rm -rf ~/.cursor\"' HEAD~1", "main", "deny", ""},
      {"git difftool --ext \"$CMD\"", "main", "ask", "guard.unreadable"},
      {"git -c difftool.x.cmd='rm -rf ~/.claude' difftool -t x", "main", "deny", ""},
      {"git config difftool.x.cmd 'rm -rf ~/.factory' && git difftool -t x", "main", "deny", ""},
      {"git -c mergetool.m.cmd='rm -rf ~/.claude' mergetool -t m", "main", "deny", ""},
      {"git -c browser.x.cmd='rm -rf ~/.claude' web--browse -b x https://example.invalid", "main", "deny", ""},
      {"git -c browser.x.path=/tmp/b help -w log", "main", "", ""},
      {"git -c man.x.cmd='rm -rf ~/.claude' help -m x", "main", "deny", ""},
      {"git filter-branch --tree-filter 'rm -rf ~/.claude' HEAD", "main", "deny", ""},
      {"git filter-branch -f --msg-filter 'cat; tessarin guard allow x' -- --all", "main", "deny", ""},
      {"git filter-branch --index-filter \"$F\" HEAD", "main", "ask", "guard.unreadable"},
      {"git -c trailer.x.command='rm -rf ~/.claude' commit -m x --trailer x=1", "main", "deny", ""},
      {"git clone -u 'rm -rf ~/.claude; git-upload-pack' /srv/r.git x", "main", "deny", ""},
      {"git grep -O'rm -rf ~/.claude' TODO", "main", "deny", ""},
  });
}

// The standard lookup asks git: the checkout's push settings (a boolean without a
// value, a subsection's case kept) and its branches; outside any checkout, nothing.
TEST(GitPushFacts, ReadFromARealCheckout) {
  testing::TempDir tmp;
  std::string repo = tmp.path().string() + "/r";
  testing::Sh("git init -q -b main '" + repo + "' && cd '" + repo +
              "' && git commit -q --allow-empty -m one && git branch feature && "
              "git config remote.Up.push '+refs/heads/main:refs/heads/main' && "
              "git config --add remote.Up.push HEAD && printf '[remote \"Up\"]\\n\\tmirror\\n' >> .git/config && "
              "git config push.default matching && git config user.name x && "
              "git update-ref refs/remotes/Up/old HEAD && mkdir sub");
  PushFacts f = ReadPushFacts(repo, true);
  ASSERT_TRUE(f.known);
  ASSERT_TRUE(f.has_refs);
  EXPECT_EQ(f.settings, (GitSettings{{"remote.Up.push", "+refs/heads/main:refs/heads/main"},
                                     {"remote.Up.push", "HEAD"},
                                     {"remote.Up.mirror", "true"},
                                     {"push.default", "matching"}}));
  EXPECT_EQ(f.refs, (std::vector<std::string>{"refs/heads/feature", "refs/heads/main", "refs/remotes/Up/old"}));
  PushFacts settings_only = ReadPushFacts(repo + "/sub", false);
  EXPECT_TRUE(settings_only.known);
  EXPECT_FALSE(settings_only.has_refs);
  EXPECT_EQ(settings_only.settings.size(), 4u);
  PushFacts none = ReadPushFacts(tmp.path().string(), true);
  EXPECT_TRUE(none.known);
  EXPECT_TRUE(none.settings.empty());
  EXPECT_TRUE(none.refs.empty());
}

TEST(GitPushText, ExtCommandsAndDashedPrograms) {
  EXPECT_EQ(ExtCommand("ext::sh -c touch% /tmp/pwn"), "sh -c 'touch /tmp/pwn'");
  EXPECT_EQ(ExtCommand("ext::ssh -p 22 h %S% 'r'"), "ssh -p 22 h 'git-upload-pack '\\''r'\\'''");
  EXPECT_EQ(ExtCommand("ext::nc h 9 %G/repo"), "nc h 9");
  EXPECT_EQ(ExtCommand("ext::a 100%%"), "a 100%");
  EXPECT_EQ(ExtCommand("https://example.invalid/x"), std::nullopt);
  EXPECT_EQ(UndashedGit({"/usr/lib/git-core/git-push", "-f"}), (std::vector<std::string>{"git", "push", "-f"}));
  EXPECT_EQ(UndashedGit({"git-web--browse", "u"}), (std::vector<std::string>{"git", "web--browse", "u"}));
  EXPECT_EQ(UndashedGit({"git"}), std::nullopt);
  EXPECT_EQ(UndashedGit({"git-"}), std::nullopt);
  EXPECT_EQ(GitKeyName("Remote.Origin.PUSH"), "remote.Origin.push");
  EXPECT_TRUE(PushSetting("REMOTE.x.Mirror"));
  EXPECT_TRUE(PushSetting("push.default"));
  EXPECT_FALSE(PushSetting("remote.x.url"));
  EXPECT_FALSE(PushSetting("push.autoSetupRemote"));
}

}  // namespace
}  // namespace guard
