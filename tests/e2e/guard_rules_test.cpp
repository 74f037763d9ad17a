// The guard's rules at work through the program: guard check's verdicts and reasons with
// rules files under a temporary HOME and in real checkouts, and guard rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char* const kCheckPushRules =
    "rules:\n"
    "  - id: no-force-protected\n"
    "    action: git.push\n"
    "    where: {force: true, branch: main|master|production}\n"
    "    verdict: deny\n"
    "    say: Force-pushing a protected branch rewrites shared history.\n"
    "  - id: ask-push-protected\n"
    "    action: git.push\n"
    "    where: {branch: main|master|production}\n"
    "    verdict: ask\n"
    "    say: Pushing to a protected branch needs a person.\n";

void PutFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class GuardPolicy : public ::testing::Test {
 protected:
  e2e::TempDir home;
  e2e::TempDir work;
  std::string H = home.path().string();

  e2e::Result In(const fs::path& dir, std::vector<std::string> args) {
    e2e::Options o;
    o.cwd = dir;
    return e2e::Run(home.path(), args, o);
  }
  lib::json::Value Check(const fs::path& dir, std::vector<std::string> words) {
    words.insert(words.begin(), {"guard", "check"});
    auto r = In(dir, words);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    auto v = lib::json::Parse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : lib::json::Value();
  }
  void Git(const fs::path& dir, const std::string& cmds) {
    std::string full = "cd '" + dir.string() +
                       "' && export GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=t "
                       "GIT_AUTHOR_EMAIL=t@x GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@x && (" + cmds +
                       ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmds;
  }
};

TEST_F(GuardPolicy, PushRulesDecide) {
  PutFile(home.path() / ".tessarin/guard/rules.yaml", kCheckPushRules);
  auto v = Check(work.path(), {"git", "push", "--force", "origin", "main", "--json"});
  EXPECT_EQ(v["verdict"], "deny");
  ASSERT_EQ(v["matches"].size(), 2u);
  EXPECT_EQ(v["matches"][0]["rule"], "no-force-protected");
  EXPECT_EQ(v["matches"][1]["rule"], "ask-push-protected");
  EXPECT_EQ(v["matches"][1]["verdict"], "ask");
  for (const auto& m : v["matches"]) {
    EXPECT_EQ(m["excepted"], false);
    EXPECT_EQ(m["excepted_until"], "");
  }
  EXPECT_EQ(v["reason"],
            "Tessarin guard [no-force-protected]: Force-pushing a protected branch rewrites shared history. (The "
            "developer can allow it once from their terminal: tessarin guard allow no-force-protected --for 1h)\n"
            "Tessarin guard [ask-push-protected]: Pushing to a protected branch needs a person. (The developer can "
            "allow it once from their terminal: tessarin guard allow ask-push-protected --for 1h)");
  EXPECT_EQ(Check(work.path(), {"--json", "git", "push", "--force", "origin", "main"}), v);

  auto plain = Check(work.path(), {"git", "push", "origin", "dev", "--json"});
  EXPECT_EQ(plain["verdict"], "none");
  EXPECT_EQ(plain["matches"], lib::json::Value::array());

  // A live exception lets the deny rule's match through; the ask rule still decides.
  PutFile(home.path() / ".tessarin/guard/exceptions.yaml",
          "exceptions:\n  - rule: no-force-protected\n    until: 2999-01-02T03:04:05+02:00\n"
          "  - rule: ask-push-protected\n    until: 2001-01-01T00:00:00Z\n");
  auto excepted = Check(work.path(), {"git", "push", "-f", "origin", "main", "--json"});
  EXPECT_EQ(excepted["verdict"], "ask");
  EXPECT_EQ(excepted["matches"][0]["excepted"], true);
  EXPECT_EQ(excepted["matches"][0]["excepted_until"], "2999-01-02T01:04:05Z");
  EXPECT_EQ(excepted["matches"][1]["excepted"], false);

  auto text = In(work.path(), {"guard", "check", "git", "push", "-f", "origin", "main"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Verdict"));
  EXPECT_THAT(text.out, HasSubstr("ask"));
  EXPECT_THAT(text.out, HasSubstr("no-force-protected · until 2999-01-02T03:04:05+02:00"));
  EXPECT_THAT(text.out, HasSubstr("Tessarin guard [ask-push-protected]: Pushing"));
}

TEST_F(GuardPolicy, BuiltinRules) {
  auto self = Check(work.path(), {"--", "tessarin", "guard", "allow", "guard.secrets", "--json"});
  EXPECT_EQ(self["verdict"], "deny");
  // The grant is also a change of the guard's own state, which protect-hooks refuses.
  ASSERT_EQ(self["matches"].size(), 2u);
  EXPECT_EQ(self["matches"][0]["rule"], "guard.no-self-authorize");
  EXPECT_EQ(self["matches"][1]["rule"], "guard.protect-hooks");
  EXPECT_THAT(self["reason"].get<std::string>(),
              ::testing::StartsWith("Tessarin guard [guard.no-self-authorize]: Only the developer can grant exceptions "
                                    "or change guard rules. Ask them to run the command in their own terminal.\n"
                                    "Tessarin guard [guard.protect-hooks]:"));

  auto rm = Check(work.path(), {"rm -rf ~/.claude", "--json"});
  EXPECT_EQ(rm["verdict"], "deny");
  ASSERT_EQ(rm["actions"].size(), 2u);
  EXPECT_EQ(rm["actions"][0]["kind"], "shell.rm_recursive");
  EXPECT_EQ(rm["actions"][1]["kind"], "file.write");
  EXPECT_EQ(rm["actions"][1]["fields"]["via"], "rm");
  EXPECT_EQ(rm["actions"][1]["fields"]["path"], H + "/.claude");
  std::string reason = rm["reason"];
  EXPECT_TRUE(reason.starts_with("Tessarin guard [guard.protect-hooks]: This would change or remove the hooks"))
      << reason;
  EXPECT_TRUE(reason.ends_with("or to run tessarin guard install. (Matched " + H + "/.claude.)")) << reason;

  // Read-only guard commands stay open to agents.
  EXPECT_EQ(Check(work.path(), {"tessarin guard report", "--json"})["verdict"], "none");
}

TEST_F(GuardPolicy, CheckoutFactsReachTheRules) {
  fs::path repo = work.path() / "site";
  fs::create_directories(repo);
  PutFile(repo / ".tessarin/guard.yaml",
          "rules:\n  - {id: ask-main, action: git.push, where: {branch: main|hotfix}, verdict: ask}\n");
  Git(repo, "git init -q -b main && git remote add origin git@github.com:Acme/Site.git && git add -A && "
            "git commit -q -m one");
  auto expect_ask = [&](const fs::path& dir, const std::string& branch) {
    auto v = Check(dir, {"git", "push", "--json"});
    EXPECT_EQ(v["verdict"], "ask") << dir;
    auto& f = v["actions"][0]["fields"];
    EXPECT_EQ(f["branch"], "@current");
    EXPECT_EQ(f["current_branch"], branch);
    EXPECT_EQ(f["repo"], "Acme/Site");
  };
  expect_ask(repo, "main");
  Git(repo, "git pack-refs --all && test ! -e .git/refs/heads/main");
  expect_ask(repo, "main");
  Git(repo, "git worktree add -q ../hot -b hotfix");
  expect_ask(work.path() / "hot", "hotfix");
}

TEST_F(GuardPolicy, RulesListing) {
  auto r = In(work.path(), {"guard", "rules", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = lib::json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  std::vector<std::string> ids;
  for (const auto& item : (*v)["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"guard.no-self-authorize", "guard.no-read-session-stores",
                                           "guard.no-edit-own-files", "guard.no-edit-cli-config",
                                           "guard.protect-hooks", "guard.no-read-credentials", "guard.unreadable",
                                           "guard.secrets"}));
  EXPECT_EQ((*v)["exceptions"], lib::json::Value::array());
  // The built-in rules that test paths in code show those paths, never an empty match.
  const std::string hooks = (*v)["items"][4]["where"].value("path", "");
  EXPECT_THAT(hooks, HasSubstr("*/.claude/settings.json|"));
  EXPECT_THAT(hooks, HasSubstr("|/etc/cursor/hooks.json|"));
  const std::string secrets = (*v)["items"][5]["where"].value("path", "");
  EXPECT_THAT(secrets, HasSubstr(H + "/.tessarin/credentials*|" + H + "/.tessarin/.keyseed|"));
  EXPECT_FALSE((*v)["items"][4].contains("unless"));
  EXPECT_FALSE(v->contains("ignored_exceptions"));

  // A repository's own file cannot except rules it does not define.
  fs::path repo = work.path() / "cloned";
  PutFile(repo / ".git/HEAD", "ref: refs/heads/main\n");
  PutFile(repo / ".tessarin/guard.yaml",
          "rules:\n  - {id: local, action: git.push, verdict: ask, unless: {branch: scratch/*}}\n"
          "exceptions:\n  - {rule: guard.secrets, until: '2999-01-01T00:00:00Z'}\n"
          "  - {rule: local, until: '2999-01-01T00:00:00Z', note: mine}\n");
  auto cloned = In(repo, {"guard", "rules", "--json"});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  auto c = lib::json::Parse(cloned.out);
  ASSERT_TRUE(c) << cloned.out;
  ASSERT_EQ((*c)["exceptions"].size(), 1u);
  EXPECT_EQ((*c)["exceptions"][0]["rule"], "local");
  EXPECT_EQ((*c)["ignored_exceptions"][0]["rule"], "guard.secrets");
  EXPECT_EQ((*c)["items"][8]["unless"], lib::json::Value::parse(R"({"branch":"scratch/*"})"));
  auto text = In(repo, {"guard", "rules"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Guard rules"));
  EXPECT_THAT(text.out, HasSubstr("file.read · path=" + H + "/.tessarin/credentials*"));
  EXPECT_THAT(text.out, HasSubstr("git.push · unless branch=scratch/*"));
  EXPECT_THAT(text.out, HasSubstr("Exceptions"));
  EXPECT_THAT(text.out, HasSubstr("Not taken: 1 exception in this repository's .tessarin/guard.yaml"));

  // Quiet silences the listing but not the check's own document.
  EXPECT_EQ(In(repo, {"--quiet", "guard", "rules"}).out, "");
  EXPECT_THAT(In(repo, {"--quiet", "guard", "check", "ls"}).out, HasSubstr("none recognized"));

  std::string personal = H + "/.tessarin/guard/rules.yaml";
  PutFile(personal, "rules:\n  - {id: x, action: git.push, verdict: allow}\n");
  auto bad = In(work.path(), {"guard", "rules", "--json"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.out, HasSubstr(personal + ": rule x: verdict must be ask or deny"));
  auto bad_check = In(work.path(), {"guard", "check", "git", "push"});
  EXPECT_EQ(bad_check.exit_code, 1);
  EXPECT_EQ(bad_check.out, "");
  EXPECT_THAT(bad_check.err, HasSubstr("verdict must be ask or deny"));
}

}  // namespace
