/*
 * Checks how a verdict becomes a request body, how reason codes are normalised and which errors
 * count as sign-in failures. The fixture swaps the repository and edit lookups for lambdas that
 * read its own members, so a test sets those members, calls feedbackBody and inspects the JSON or
 * the error, with no checkout needed. The post seam stays as it is, because no test here sends a
 * body.
 */
#include "commands/platform/feedback_cmd.h"

#include <gtest/gtest.h>

#include "auth/deviceflow.h"
#include "cli/errors.h"

namespace {

// Replaces the command's outside effects for one test.
class Seams : public ::testing::Test {
 protected:
  // Initialised while the fixture is constructed, before SetUp overwrites the seams, so it holds
  // the originals. Without the restore in TearDown, later tests would call lambdas whose captured
  // fixture is gone.
  platformcmd::feedbackSeams saved = platformcmd::feedbackEffects();
  std::string repo = "own/name", branch = "feat/123-x", ref = "commit@0123456789ab";
  void SetUp() override {
    // The lambdas read the members when called, so a test can still change repo, branch or ref
    // after SetUp.
    platformcmd::feedbackEffects().repo_resolver = [this](const std::string&) { return std::pair{repo, branch}; };
    platformcmd::feedbackEffects().current_edit_ref = [this](const std::string&) { return ref; };
  }
  void TearDown() override { platformcmd::feedbackEffects() = saved; }
};

TEST(NormalizeReason, FormsOfACode) {
  EXPECT_EQ(platformcmd::normalizeReason(" wrong-approach "), (std::pair<std::string, bool>{"WRONG_APPROACH", true}));
  EXPECT_EQ(platformcmd::normalizeReason("Wrong_Approach"), (std::pair<std::string, bool>{"WRONG_APPROACH", true}));
  // An empty reason counts as valid because the reason is optional; only a non-empty unknown one
  // is refused.
  EXPECT_EQ(platformcmd::normalizeReason(""), (std::pair<std::string, bool>{"", true}));
  EXPECT_FALSE(platformcmd::normalizeReason("meh").second);
  EXPECT_EQ(platformcmd::feedbackReasonList(),
            "accepted-with-changes, breaks-checks, incomplete, incorrect, looks-good, other, out-of-scope, security, "
            "style, violates-decision, wrong-approach");
}

TEST_F(Seams, BodyOfAFeatureBranch) {
  auto b = platformcmd::feedbackBody("accept", {});
  ASSERT_TRUE(b) << b.error().Message();
  const lib::json::Value& v = b->first;
  EXPECT_EQ(v["verdict"], "accepted");
  EXPECT_EQ(v["edit_ref"], ref);
  EXPECT_EQ(v["decision_id"], "");
  EXPECT_EQ(v["reason_code"], "");
  // Compared as text, which also pins the key order and shows that the 123 in the branch name adds
  // no "issue" key.
  EXPECT_EQ(lib::json::Dump(v["task"]), R"({"repo":"own/name","branch":"feat/123-x"})");
  EXPECT_EQ(v["event_id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(v["occurred_at"].get<std::string>().ends_with("Z"));
}

TEST_F(Seams, RefusalsOfTheBody) {
  struct Case {
    std::string branch, ref;
    platformcmd::feedbackFlags flags;
    std::string want;  // a code, or the start of a usage error's text
  };
  // Each case breaks one rule and keeps the other inputs usable. In the last, issue 4 names the
  // task, so the refusal can only be about the missing edit.
  const Case cases[] = {
      {"feat/1", "commit@1", {.reason = "meh"}, "--reason must be one of: accepted-with-changes"},
      {"feat/1", "commit@1", {.decision = "not-a-uuid"}, "--decision is the decision_id Velmora returned"},
      {"main", "commit@1", {}, "KQ-FEEDBACK-002"},
      {"", "", {.issue = 4}, "pass --ref (a commit) or --decision"},
  };
  for (const Case& c : cases) {
    branch = c.branch;
    ref = c.ref;
    auto b = platformcmd::feedbackBody("reject", c.flags);
    ASSERT_FALSE(b) << c.want;
    EXPECT_TRUE(b.error().Message().starts_with(c.want)) << b.error().Message();
  }
}

TEST_F(Seams, ADecisionNeedsNoRepositoryAndNoEditLookup) {
  repo.clear();
  branch.clear();
  // This lookup fails the test if it is called, which proves that a decision makes the edit lookup
  // unnecessary.
  platformcmd::feedbackEffects().current_edit_ref = [](const std::string&) -> std::string {
    ADD_FAILURE() << "looked up the edit";
    return "x";
  };
  auto b = platformcmd::feedbackBody("reject", {.reason = "violates-decision", .decision = "{3F2B8C1E-0000-4000-8000-000000000000}"});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->second, "VIOLATES_DECISION");
  EXPECT_EQ(b->first["edit_ref"], "");
  EXPECT_FALSE(b->first.contains("task"));
  // An issue alone with a ref names only the issue; the branch name never gives one.
  branch = "feat/77-title";
  // With no repository the "repo" key is left out, and the issue is the flag's 12, not the
  // branch's 77.
  repo = "";
  auto issue = platformcmd::feedbackBody("accept", {.ref = "abc", .issue = 12});
  ASSERT_TRUE(issue);
  EXPECT_EQ(lib::json::Dump(issue->first["task"]), R"({"issue":12,"branch":"feat/77-title"})");
}

TEST(IsSyncAuthError, CodesAndTexts) {
  // A default-constructed error means success, so it must not read as a sign-in failure.
  EXPECT_FALSE(platformcmd::isSyncAuthError({}));
  EXPECT_TRUE(platformcmd::isSyncAuthError(auth::AuthError("invalid_token", "")));
  EXPECT_TRUE(platformcmd::isSyncAuthError(lib::Err("POST /v1/feedback: 401 Unauthorized")));
  EXPECT_TRUE(platformcmd::isSyncAuthError(lib::Err("401 unauthorized")));
  EXPECT_FALSE(platformcmd::isSyncAuthError(lib::Err("POST /v1/feedback: 500 boom")));
}

}  // namespace
