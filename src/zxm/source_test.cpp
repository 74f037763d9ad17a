/*
 * Runs Source with invented variables and a scripted git, so neither the real environment nor a
 * real checkout influences the result. ScriptedGit occupies the slot behind zxm::Git() while it
 * lives, and EnvOf supplies the variable lookup. The tests compare the whole JSON record and then
 * look at the recorded runs, to see which git commands were started and in which directory.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zxm/zxm.h"

namespace {

// Replaces git for one test, answering by the arguments and recording every run.
class ScriptedGit {
 public:
  explicit ScriptedGit(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    // The lambda keeps this, so the object must stay where it was built for as long as it is
    // installed.
    saved_ = std::exchange(zxm::Git(), [this](const std::string& dir, const std::vector<std::string>& args) {
      std::string key;
      for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
      runs.push_back(dir + ": " + key);
      auto it = answers_.find(key);
      // A command without a scripted answer looks like a git run that failed or printed nothing.
      return it == answers_.end() ? std::string() : it->second;
    });
  }
  // Puts the earlier function back, so nested instances must end in reverse order.
  ~ScriptedGit() { zxm::Git() = std::move(saved_); }
  std::vector<std::string> runs;

 private:
  std::map<std::string, std::string> answers_;
  zxm::GitFunc saved_;
};

zxm::EnvFunc EnvOf(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the lookup does not depend on the caller's variables; an
  // unset name gives "".
  return [vars = std::move(vars)](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

struct SourceCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> git;
  std::string want;
};

TEST(ZXMSource, CIVariablesThenGit) {
  const std::vector<SourceCase> cases = {
      {"outside any checkout", {}, {}, R"({"cli_version":"1.2.0","via":"cli"})"},
      {"github, trimmed, git asked only for status",
       {{"GITHUB_SHA", " abcdef0123 \n"}, {"GITHUB_REF_NAME", "main"}, {"GITHUB_REPOSITORY", "o/r"},
        {"GITHUB_SERVER_URL", "https://gh.example/"}, {"GITHUB_RUN_ID", "77"}},
       {{"rev-parse HEAD", "fff"}, {"status --porcelain -- -odd.yaml", "?? -odd.yaml"}},
       R"({"cli_version":"1.2.0","commit":"abcdef0123","dirty":true,"ref":"main","repository":"o/r",)"
       R"("run_url":"https://gh.example/o/r/actions/runs/77","via":"cli"})"},
      {"no run id: the pipeline address",
       {{"GITHUB_SERVER_URL", "https://gh.example"}, {"GITHUB_REPOSITORY", "o/r"}, {"CI_PIPELINE_URL", "https://gl/p/1"}},
       {},
       R"({"cli_version":"1.2.0","repository":"o/r","run_url":"https://gl/p/1","via":"cli"})"},
      {"detached checkout, clean file",
       {},
       {{"rev-parse HEAD", "0123456789abcdef"}, {"rev-parse --abbrev-ref HEAD", "HEAD"}},
       R"({"cli_version":"1.2.0","commit":"0123456789abcdef","via":"cli"})"},
      {"branch from git", {{"CIRCLE_BUILD_URL", "https://c/9"}}, {{"rev-parse HEAD", "aaa"}, {"rev-parse --abbrev-ref HEAD", "dev"}},
       R"({"cli_version":"1.2.0","commit":"aaa","ref":"dev","run_url":"https://c/9","via":"cli"})"},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so runs holds the commands of one case only.
    ScriptedGit git(c.git);
    EXPECT_EQ(zxm::Source("/repo/sub/-odd.yaml", "1.2.0", EnvOf(c.env)), c.want) << c.name;
    // At most one run each for commit, branch and status.
    EXPECT_LE(git.runs.size(), 3u) << c.name;
    for (const auto& r : git.runs) EXPECT_TRUE(r.starts_with("/repo/sub: ")) << c.name << ": " << r;
  }
}

// The scripted status answer would set dirty if it were asked for; with no commit it must not be.
TEST(ZXMSource, NoCommitMeansNoStatusRun) {
  ScriptedGit git(std::map<std::string, std::string>{{"status --porcelain -- s.yaml", "M s.yaml"}});
  EXPECT_EQ(zxm::Source("s.yaml", "", EnvOf({})), R"({"via":"cli"})");
  for (const auto& r : git.runs) EXPECT_FALSE(r.find("status") != std::string::npos) << r;
  // With no variables set, git is asked for the commit first, so runs is not empty and front() is
  // valid. A path without a directory must run in ".".
  EXPECT_EQ(git.runs.front().substr(0, 3), ".: ");
}

}  // namespace
