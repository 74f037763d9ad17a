/*
 * Checks detection with stub resolvers, so no real repository is read, along with the emptiness
 * rule and default branch names.
 */
#include "task/task.h"

#include <gtest/gtest.h>

namespace {

TEST(TaskHint, DetectAndEmpty) {
  auto resolver = [](std::string repo, std::string branch) {
    return [=](const std::string&) { return std::pair{repo, branch}; };
  };
  task::Hint h = task::Detect("/w", resolver(" Own/Name ", " feat/1 "));
  EXPECT_EQ(h.Repo, "own/name");
  EXPECT_EQ(h.Branch, "feat/1");
  EXPECT_FALSE(h.Empty());
  EXPECT_EQ(task::Detect("/w", resolver("o/n", "HEAD")).Branch, "");
  // "Main" is kept in Branch, but the hint is empty because default names are compared in lower
  // case.
  EXPECT_TRUE(task::Detect("/w", resolver("o/n", "Main")).Empty());
  EXPECT_TRUE(task::Detect("/w", nullptr).Empty());
  task::Hint issue;
  issue.Issue = 7;
  EXPECT_FALSE(issue.Empty());
  EXPECT_EQ(lib::json::Dump(issue.ToJSON()), R"({"issue":7})");
  for (const char* b : {"main", "MASTER", " trunk ", "head", "staging"}) EXPECT_TRUE(task::IsDefaultBranch(b)) << b;
  // The whole name must match, not its last part.
  EXPECT_FALSE(task::IsDefaultBranch("feat/main"));
}

}  // namespace
