/*
 * Checks how micro-facts become a session record, a list of tasks, a time split and a line of
 * JSON. Small builders each make one micro-fact at a given second, and the tests hand lists of
 * them, in time order, to the fold, the segmentation, SplitTime or Finalize and compare what comes
 * back. The tests share no state, so each case holds its whole input. Times sit on both sides of a
 * limit where one is checked, such as 299 and 300 seconds for a stall.
 */
#include <gtest/gtest.h>

#include "facts/record.h"
#include "facts/testutil.h"

namespace facts {
namespace {

using testing::M;

// The extension is set for edits alone, so a plain call has nothing to add to the task type. The
// component is stored either way.
Micro Pre(double at, const std::string& hash, bool edit = false, const std::string& ext = "code",
          const std::string& component = "") {
  Micro m = M("pre", at);
  m.hash = hash;
  m.edit = edit;
  if (edit) m.ext = ext;
  m.cls = component;
  return m;
}

// The runner goes into cls, which is how a result counts as a test run. The ref ties a result to
// an ask, and the hash ties a failure to a later call with the same hash.
Micro PostOf(const std::string& kind, double at, const std::string& ref = "", const std::string& runner = "",
             const std::string& hash = "") {
  Micro m = M(kind, at);
  m.ref = ref;
  m.cls = runner;
  m.hash = hash;
  return m;
}

// Two prompts with the same non-empty hash count as a repeat.
Micro PromptOf(double at, const std::string& label, std::int64_t flags, const std::string& bucket = "m",
               const std::string& hash = "") {
  Micro m = M("prompt", at);
  m.cls = label;
  m.flags = flags;
  m.bucket = bucket;
  m.hash = hash;
  return m;
}

Micro Git(double at, const std::string& kind, const std::string& sha = "") {
  Micro m = M("git", at);
  m.cls = kind;
  m.sha = sha;
  return m;
}

SessionFacts Fold(const std::vector<Micro>& micros) { return FoldSession({"s", "claude-code", "a/b"}, micros); }

TEST(FoldSession, RunsAreMeasuredFromTheirFirstCall) {
  // The window is 600 s from the first call and includes its end. The call at 601 is only 301 s
  // after the one before it, yet it falls out of the run, which stays at 2 and below detection.
  auto in_window = Fold({Pre(0, "h"), Pre(300, "h"), Pre(600, "h")});
  EXPECT_EQ(in_window.loops.max_repeat, 3);
  EXPECT_TRUE(in_window.loops.detected);
  auto past = Fold({Pre(0, "h"), Pre(300, "h"), Pre(601, "h")});
  EXPECT_EQ(past.loops.max_repeat, 2);
  EXPECT_FALSE(past.loops.detected);
  // Calls without a hash cannot be compared, so they form no run.
  EXPECT_EQ(Fold({Pre(0, ""), Pre(1, ""), Pre(2, "")}).loops.max_repeat, 0);
}

TEST(FoldSession, StallsRetriesAndApprovals) {
  // A gap of 300 s is the shortest stall and gives 300 / 60 = 5 minutes; 299 s is none.
  EXPECT_EQ(Fold({PostOf("post", 0), Pre(300, "h")}).stall.count, 1);
  EXPECT_EQ(Fold({PostOf("post", 0), Pre(300, "h")}).stall.max_minutes, 5);
  EXPECT_EQ(Fold({PostOf("post", 0), Pre(299, "h")}).stall.count, 0);
  // The post carries another ref, so it does not settle the ask, and the 399 s gap after it is no
  // stall.
  auto waiting = Fold({M("ask", 0), PostOf("post", 1, "other"), Pre(400, "h")});
  EXPECT_EQ(waiting.stall.count, 0);  // an ask is still pending

  // The second call has the hash of the one that failed, which makes it a retry.
  auto retried = Fold({Pre(0, "h"), PostOf("post_fail", 1, "", "", "h"), Pre(2, "h")});
  EXPECT_EQ(retried.tools.retries_after_error, 1);
  EXPECT_EQ(retried.tools.failed, 1);

  // Only r1 gets a result, so the two asks split into one approved and one not run.
  Micro a1 = M("ask", 0), a2 = M("ask", 1);
  a1.ref = "r1";
  a2.ref = "r2";
  auto asks = Fold({a1, a2, PostOf("post", 2, "r1")});
  EXPECT_EQ(asks.approvals.asked, 2);
  EXPECT_EQ(asks.approvals.approved, 1);
  EXPECT_EQ(asks.approvals.not_run, 1);
}

TEST(FoldSession, OutcomeFollowsTheLastEditAndTest) {
  // The edit at 2 comes after the passing test, so the session is unverified while the test
  // outcome itself stays a pass.
  auto unverified = Fold({Pre(0, "t"), PostOf("post", 1, "", "go_test"), Pre(2, "e", true)});
  EXPECT_EQ(unverified.outcome, "unverified");
  EXPECT_EQ(unverified.tests.outcome, "pass");
  auto failing = Fold({Pre(0, "e", true), Pre(1, "t"), PostOf("post_fail", 2, "", "go_test")});
  EXPECT_EQ(failing.outcome, "verified_fail");
  EXPECT_EQ(failing.tests.outcome, "fail");
  EXPECT_EQ(Fold({Pre(0, "r")}).outcome, "no_edit");
  EXPECT_EQ(Fold({Pre(0, "r")}).tests.outcome, "not_run");
}

TEST(FoldSession, TaskTypeFromThePromptOrTheEditedFiles) {
  auto none = Fold({Pre(0, "a", true, "test"), Pre(1, "b", true, "code")});
  EXPECT_EQ(none.task_type, "");  // code and test tie: code sorts first
  EXPECT_FALSE(none.prompt);
  EXPECT_EQ(Fold({Pre(0, "a", true, "docs")}).task_type, "docs");
  // The label "other" gives way to the type of the edited files, and stands when nothing was
  // edited.
  auto prompted = Fold({PromptOf(0, "other", 0), Pre(1, "a", true, "ops")});
  EXPECT_EQ(prompted.task_type, "ops");
  EXPECT_EQ(Fold({PromptOf(0, "other", 0)}).task_type, "other");
  // The first prompt decides type and length bucket; the second, with the same hash, only raises
  // the repeat count.
  auto p = Fold({PromptOf(0, "bug_fix", kHasGoal | kRepro, "s", "x"), PromptOf(1, "test", kHasGoal, "l", "x")});
  EXPECT_EQ(p.task_type, "bug_fix");
  ASSERT_TRUE(p.prompt);
  EXPECT_TRUE(p.prompt->has_goal);
  EXPECT_TRUE(p.prompt->has_repro);
  EXPECT_EQ(p.prompt->len_bucket, "s");
  EXPECT_EQ(p.prompt->repeat_prompts, 1);
  EXPECT_EQ(Dominant({{"b", 2}, {"a", 2}, {"c", 1}}), "a");
  EXPECT_EQ(Dominant({}), "");
}

std::vector<TaskFacts> Tasks(const std::vector<Micro>& micros) { return Segment({}, micros).tasks; }

TEST(Segment, PromptsOpenContinueOrSteerTasks) {
  // Calls before the first prompt form a task of their own with no prompts, so the prompt at 2
  // opens the second task.
  auto lead = Tasks({Pre(0, "a"), Pre(1, "b"), PromptOf(2, "feature", kHasGoal)});
  ASSERT_EQ(lead.size(), 2u);
  EXPECT_EQ(lead[0].prompts, 0);
  EXPECT_EQ(lead[1].prompts, 1);
  EXPECT_EQ(Tasks({PromptOf(0, "feature", kHasGoal), Pre(1, "a")}).size(), 1u);

  // After a commit every prompt opens a task but a resumed one, a short go-on, and a
  // goal-less git request or short prompt.
  std::vector<Micro> committed = {PromptOf(0, "bug_fix", kHasGoal), Pre(1, "e", true), Git(2, "commit", "abc1234")};
  struct Case {
    Micro prompt;
    bool opens;
  } cases[] = {
      {PromptOf(3, "other", kGitRequest), false},           // "now push it" style
      {PromptOf(3, "other", kShort, "s"), false},
      {PromptOf(3, "other", kResumed | kHasGoal), false},
      {PromptOf(3, "other", kGoOn, "s"), false},
      {PromptOf(3, "bug_fix", kHasGoal), true},             // the same label again
      {PromptOf(3, "other", 0), true},
  };
  // Each case goes through both Segment and StartsTask, which must agree: the answer given before
  // a prompt is added has to match the later split. The committed list alone is one task, so a
  // size of 2 means the prompt opened one.
  for (const auto& c : cases) {
    auto m = committed;
    m.push_back(c.prompt);
    EXPECT_EQ(Tasks(m).size(), c.opens ? 2u : 1u) << c.prompt.flags;
    EXPECT_EQ(StartsTask(committed, c.prompt), c.opens) << c.prompt.flags;
  }

  // All three prompts stay in one task, but only one counts as a steering turn.
  auto steer = Tasks({PromptOf(0, "bug_fix", kHasGoal), Pre(1, "a"), PostOf("post_fail", 2),
                      PromptOf(3, "bug_fix", kHasGoal), Pre(4, "a"), PostOf("post", 5), PromptOf(6, "other", 0)});
  ASSERT_EQ(steer.size(), 1u);
  EXPECT_EQ(steer[0].steering_turns, 1);
  EXPECT_EQ(steer[0].prompts, 3);
  // With no commit yet, a new label with a goal opens a task, unless the prompt is a short go-on.
  EXPECT_EQ(Tasks({PromptOf(0, "bug_fix", kHasGoal), PromptOf(1, "docs", kHasGoal | kGoOn, "s")}).size(), 1u);
  EXPECT_EQ(Tasks({PromptOf(0, "bug_fix", kHasGoal), PromptOf(1, "docs", kHasGoal)}).size(), 2u);
}

TEST(Segment, TaskTypesClampsAndGitEvents) {
  auto t = Tasks({PromptOf(0, "bug_fix", kHasGoal), Pre(1, "r"), PromptOf(2, "review", kHasGoal), Pre(3, "r")});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].task_type, "investigation");  // no edit
  EXPECT_EQ(t[1].task_type, "review");

  // The web edit comes first, yet the names come back sorted.
  auto s = Segment({}, {PromptOf(0, "feature", kHasGoal), Pre(1, "e", true, "code", "web"), Pre(2, "f", true, "code", "api"),
                        Git(3, "commit"), Git(4, "push")});
  ASSERT_EQ(s.tasks.size(), 1u);
  EXPECT_EQ(s.tasks[0].components, (std::vector<std::string>{"api", "web"}));
  ASSERT_EQ(s.tasks[0].git.size(), 1u);  // the commit without a hash gives no event
  EXPECT_EQ(s.tasks[0].git[0].kind, "push");
  // The commit without a hash still counts in the totals.
  EXPECT_EQ(s.totals.commits, 1);
  EXPECT_EQ(s.totals.pushes, 1);
  EXPECT_EQ(s.totals.tasks, 1);
}

TEST(Segment, LateCommitsMoveToTheTaskThatEdited) {
  // The second task edits nothing, so its push goes back to the first. Its commit stays, because
  // the first task already has one.
  auto with_commit = Tasks({PromptOf(0, "feature", kHasGoal), Pre(1, "e", true), Git(2, "commit", "aaaaaaa"),
                            PromptOf(3, "docs", kHasGoal), Git(4, "push"), Git(5, "commit", "bbbbbbb")});
  ASSERT_EQ(with_commit.size(), 2u);
  ASSERT_EQ(with_commit[0].git.size(), 2u);
  EXPECT_EQ(with_commit[0].git[1].kind, "push");
  ASSERT_EQ(with_commit[1].git.size(), 1u);
  EXPECT_EQ(with_commit[1].git[0].sha, "bbbbbbb");

  // Here the first task has no commit, so both the push and the commit move back to it.
  auto without = Tasks({PromptOf(0, "feature", kHasGoal), Pre(1, "e", true), PromptOf(3, "docs", kHasGoal),
                        Git(4, "push"), Git(5, "commit", "bbbbbbb")});
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].git.size(), 2u);
  EXPECT_TRUE(without[1].git.empty());
}

TEST(SplitTime, AgentHumanAndStallTime) {
  Micro ask = M("ask", 710);
  ask.ref = "r";
  // The gaps add up to the whole span: 310 s agent, 300 s stall and 151 s human make 761 s.
  auto t = SplitTime({Pre(0, "a"), Pre(299, "b"),                 // 299 s: agent
                      Pre(599, "c"),                               // 300 s: stall
                      PromptOf(700, "other", 0),                   // ends at a prompt: human
                      ask,                                         // 10 s: agent
                      PostOf("post", 760, "r"),                    // the ask waits: human
                      Pre(761, "d"), Pre(761, "e")});              // 1 s: agent; no gap
  EXPECT_EQ(t.agent, 299 + 10 + 1);
  EXPECT_EQ(t.stall, 300);
  EXPECT_EQ(t.human, 101 + 50);
}

TEST(Finalize, TheRecordWithItsTasksAndTotalsAsJSON) {
  SessionFacts f = Finalize({"s1", "claude-code", "acme/app"},
                            {PromptOf(0, "bug_fix", kHasGoal, "s"), Pre(1, "e", true), Git(2.5, "commit", "1a2b3c4")});
  // Set by hand so that the quality key is written.
  f.quality = Quality{};
  f.quality->peak_ctx_bucket = 3;
  std::string json = EncodeSessionFacts(f);
  auto v = lib::json::Parse(json);
  ASSERT_TRUE(v) << json;
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  // The component key is missing because the edit names no component. The comparison also fixes
  // the order of the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "session", "host", "started_at", "ended_at", "repo", "task_type",
                                            "prompt", "tools", "loops", "stall", "tests", "outcome", "approvals", "tasks",
                                            "totals", "quality"}));
  EXPECT_EQ((*v)["started_at"], "2026-01-01T12:00:00Z");
  // The half second survives in the timestamp, and a commit without a pull request number has no
  // pr key.
  EXPECT_EQ((*v)["tasks"][0]["git"][0], *lib::json::Parse(R"({"kind":"commit","ts":"2026-01-01T12:00:02.5Z","sha":"1a2b3c4"})"));
  EXPECT_EQ((*v)["tasks"][0].count("components"), 0u);
  EXPECT_EQ((*v)["tasks"][0].count("ctx_start_bucket"), 0u);
  EXPECT_EQ((*v)["totals"]["commits"], 1);
  EXPECT_EQ((*v)["quality"]["peak_ctx_bucket"], 3);
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace facts
