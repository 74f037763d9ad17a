/*
 * Pins the classifiers with short literal inputs: prompts to labels, commands to a git action or a
 * runner, and output to counts. The last test joins two of these steps, passing a command and its
 * output through GitMicro to get one record. Several rows sit right at a limit or differ from a
 * neighbour in one detail, so that a changed rule shows up as a single failing row.
 */
#include <gtest/gtest.h>

#include "facts/derive.h"
#include "facts/testutil.h"

namespace facts {
namespace {

TEST(ClassifyTask, QuestionsAndLabelsInTheirOrder) {
  struct Case {
    std::string text, label;
  } cases[] = {
      {"Why does the parser crash?", "investigation"},  // a question
      {"Fix why the parser crashes?", "bug_fix"},      // an action verb: not a question
      {"Why does the build fail?", "investigation"},   // "build" is an action verb, but "why" labels it
      {"Add tests for the parser", "test"},            // test is tried before feature
      {"clean up the docs", "refactor"},
      {"please update the README", "docs"},
      {"deploy to k8s", "ops"},
      {"implement the export", "feature"},
      {"hello there", "other"},
      {"the login doesn't work", "bug_fix"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyTask(c.text), c.label) << c.text;
  std::string long_question(400, 'x');
  // Replaces the last byte instead of appending, so the length stays at 400, the longest still
  // accepted.
  long_question.back() = '?';
  EXPECT_TRUE(IsQuestion(long_question));
  EXPECT_FALSE(IsQuestion(long_question + "?"));  // 401 bytes
  EXPECT_FALSE(IsQuestion("   "));
}

// Only the kind is compared here. "echo git commit" has none, because the words must lead their
// segment.
TEST(ClassifyGitCommand, SegmentsAssignmentsAndGitOptions) {
  struct Case {
    std::string command, kind;
  } cases[] = {
      {"cd repo && FOO=1 git commit -m x", "commit"},
      {"echo git commit", ""},
      {"git -c core.pager=cat log", ""},
      {"git -C repo -c user.name=x --no-pager commit -m fix", "commit"},
      {"ls; git push origin main", "push"},
      {"true || gh pr create --fill", "pr_create"},
      {"cat x | gh pr merge 3", "pr_merge"},
      {"git", ""},
      {"Git commit", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyGitCommand(c.command).first, c.kind) << c.command;
  // The command is ten bytes over the limit. Without the limit the spaces would be skipped as
  // field separators and the result would be a commit.
  EXPECT_EQ(ClassifyGitCommand(std::string(1 << 20, ' ') + "git commit").first, "");
}

TEST(ClassifyTestCommand, RunnersByTheirLeadingFields) {
  struct Case {
    std::string command, runner;
  } cases[] = {
      {"go test ./...", "go_test"}, {"cd x && python3 -m pytest -q", "pytest"}, {"npx jest", "jest"},
      {"vitest run", "vitest"},     {"CI=1 cargo test", "cargo_test"},          {"go vet ./...", ""},
      {"echo pytest", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyTestCommand(c.command), c.runner) << c.command;
}

TEST(ParseTestCounts, SummaryLinesAndGoPackageLines) {
  // The line names failures first, but the pair always holds passed first.
  EXPECT_EQ(ParseTestCounts("pytest", "x\n===== 3 failed, 10 passed in 1.2s =====\n"), std::make_pair(10L, 3L));
  EXPECT_EQ(ParseTestCounts("pytest", "== 1 passed ==\n== 2 failed, 4 passed ==\n"), std::make_pair(5L, 2L));
  // The "--- FAIL: TestX" line concerns a single test and does not begin with FAIL, so only the
  // three package lines count.
  EXPECT_EQ(ParseTestCounts("go_test", "ok  \tpkg/a\t0.1s\n--- FAIL: TestX\nFAIL\tpkg/b\t0.3s\nok  \tpkg/c\t1s\n"),
            std::make_pair(2L, 1L));
  EXPECT_EQ(ParseTestCounts("jest", "Tests:       1 failed, 7 passed, 8 total\n"), std::make_pair(7L, 1L));
  EXPECT_EQ(ParseTestCounts("cargo_test", "test result: ok. 12 passed; 0 failed; 0 ignored\n"),
            std::make_pair(12L, 0L));
  EXPECT_EQ(ParseTestCounts("vitest", " Tests  4 passed | 1 failed (5)\n"), std::make_pair(4L, 1L));
  // The line would fit the pytest pattern; the unknown runner alone makes the result zero.
  EXPECT_EQ(ParseTestCounts("make", "== 3 passed ==\n"), std::make_pair(0L, 0L));
  // The newlines alone fill the limit, so the passing package after them must not be counted.
  EXPECT_EQ(ParseTestCounts("go_test", std::string(1 << 20, '\n') + "ok  \tp\t1s\n"), std::make_pair(0L, 0L));
}

TEST(GitMicro, HashesAndPullRequestNumbersFromTheOutput) {
  // Wraps the command in a tool call's input object, which is where GitMicro reads it from.
  auto run = [](const std::string& command, const std::string& output) {
    Call c;
    c.tool = "Bash";
    c.input = lib::json::Value::object();
    c.input["command"] = command;
    c.at = testing::At(0);
    return GitMicro(output, c);
  };
  auto commit = run("git commit -m x", "[main 1a2b3c4] x\n 1 file changed\n");
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->cls, "commit");
  EXPECT_EQ(commit->sha, "1a2b3c4");
  // The output holds a valid commit line, yet a dry run must leave no record.
  EXPECT_FALSE(run("git commit --dry-run -m x", "[main 1a2b3c4] x\n"));
  auto no_hash = run("git commit -m x", "nothing to commit\n");
  ASSERT_TRUE(no_hash);  // still a commit, without a hash
  EXPECT_EQ(no_hash->sha, "");
  // No bracketed line here, so the hash comes from the log line, which is allowed because the
  // command contains "git log".
  EXPECT_EQ(run("git commit -m x && git log -1 --oneline", "abcdef12 x\n")->sha, "abcdef12");
  EXPECT_EQ(run("gh pr create --fill", "https://github.com/acme/app/pull/17\n")->pr, 17);
  EXPECT_EQ(run("gh pr merge --squash", "Merged #9 into main\n")->pr, 9);
  EXPECT_EQ(run("gh pr merge 42 --squash", "done\n")->pr, 42);
  // The field after merge is an option, not a number, so it reads as 0.
  EXPECT_EQ(run("gh pr merge --squash", "done\n")->pr, 0);
  // Output that looks like a commit is not enough when the command is not a git action.
  EXPECT_FALSE(run("ls", "[main 1a2b3c4] x\n"));
}

}  // namespace
}  // namespace facts
