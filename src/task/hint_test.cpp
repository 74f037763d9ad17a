// Issue numbers in branch names and the hint's descriptions.
#include <gtest/gtest.h>

#include "task/task.h"

namespace {

// Fills the fields in the order that Describe tests them, except that the branch sits before the
// session; a zero or empty argument leaves that field unset.
task::Hint H(std::string task_id, std::string repo, std::int64_t issue, std::int64_t pr, std::string branch,
             std::string session) {
  task::Hint h;
  h.TaskID = std::move(task_id);
  h.Repo = std::move(repo);
  h.Issue = issue;
  h.PR = pr;
  h.Branch = std::move(branch);
  h.SessionID = std::move(session);
  return h;
}

TEST(TaskIssueFromBranch, Patterns) {
  struct Case {
    std::string branch;
    std::int64_t want;
  };
  // The prefixed pattern runs first, then bare digits that need "-" or "_" after them, which is
  // how "release/2024-06" gives 2024. The zeros come from a leading 0, an eleventh digit, a second
  // directory level, and a letter straight after the number.
  const std::vector<Case> cases = {
      {"feature/123-add-login", 123}, {"issue-42", 42},     {"fix/issues/7-crash", 7}, {"gh_15.hotfix", 15},
      {"#9", 9},                      {"Feature/ISSUE-5", 5}, {"release/2024-06", 2024}, {"feature/login", 0},
      {"0123-x", 0},                  {"12345678901-x", 0},   {" issue_8 ", 8},         {"issues3", 3},
      {"a/b/12-x", 0},                {"issue-4x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(task::IssueFromBranch(c.branch), c.want) << c.branch;
}

TEST(TaskHintDescribe, FirstRuleThatApplies) {
  struct Case {
    task::Hint hint;
    std::string want;
  };
  // Each row leaves out what would have won earlier: issue 12 beats pull request 4, and "main"
  // names no work, so that row falls through to the session.
  const std::vector<Case> cases = {
      {H("T-1", "acme/app", 3, 0, "", ""), "T-1"},
      {H("", "acme/app", 12, 4, "", ""), "acme/app#12"},
      {H("", "acme/app", 0, 4, "", ""), "acme/app#4"},
      {H("", "acme/app", 0, 0, "feature/123-x", ""), "acme/app#123"},
      {H("", "acme/app", 0, 0, "feature/login", ""), "acme/app @ feature/login"},
      {H("", "acme/app", 0, 0, "main", "s1"), "session s1"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hint.Describe(), c.want) << c.hint.JSON();
}

TEST(TaskHintJSON, OnlySetKeysInFieldOrder) {
  task::Hint h = H("", "acme/app", 12, 0, "", "");
  EXPECT_EQ(h.JSON(), R"({"repo":"acme/app","issue":12})");
  task::Hint all = H("t<1>", "r", 1, 2, "b", "s");
  EXPECT_EQ(all.JSON(), R"({"task_id":"t\u003c1\u003e","repo":"r","issue":1,"pr":2,"branch":"b","session_id":"s"})");
  EXPECT_TRUE(H("", "acme/app", 0, 0, "HEAD", "").Empty());
  EXPECT_TRUE(H("", "acme/app", 0, 0, "", "").Empty());
  EXPECT_FALSE(H("", "", 0, 0, "", "s1").Empty());
}

}  // namespace
