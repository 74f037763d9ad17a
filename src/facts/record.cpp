// The session-level fold, the task segmentation and the record's JSON form.
#include <algorithm>
#include <chrono>
#include <set>
#include <span>

#include "facts/internal.h"
#include "facts/record.h"

namespace facts {

namespace {

using Span = std::span<const Micro>;
using std::chrono::seconds;

// Measured from the first call of a run, not from the previous one.
constexpr seconds kRunWindow{600};
constexpr seconds kStallGap{300};

// Folds a range in one pass. The locals form a small state machine: post and post_fail set what
// the next pre is judged against, and a pre or prompt clears it. Segment runs this on each task's
// range and Finalize on the whole session, so nothing may carry over from outside the range.
SessionFacts FoldRange(const Meta& meta, Span micros) {
  SessionFacts f;
  f.session = meta.session;
  f.host = meta.host;
  f.repo = meta.repo;
  bool first_time = true;
  for (const Micro& m : micros) {
    // Takes the smallest and largest time, not the first and last record, so records out of order
    // still give a correct span.
    if (first_time || m.ts < f.started_at) f.started_at = m.ts;
    if (first_time || m.ts > f.ended_at) f.ended_at = m.ts;
    first_time = false;
  }

  // Refs that were asked about and have no post or post_fail yet.
  std::set<std::string> pending;
  std::int64_t asked = 0, approved = 0, calls = 0, edits = 0, failed = 0, retries = 0;
  std::string run_hash;
  lib::Time run_first;
  std::int64_t run_len = 0, longest_run = 0;
  lib::Time last_success;
  // True between a successful call and the next pre or prompt; only that stretch can count as a
  // stall.
  bool armed = false;
  std::chrono::nanoseconds longest_gap{0};
  std::int64_t stalls = 0;
  std::map<std::string, std::int64_t> ext_counts, component_counts;
  bool any_test = false, last_passed = false, verified = false;
  std::int64_t runs = 0, passed_sum = 0, failed_sum = 0;
  bool prompt_seen = false;
  std::string first_class;
  PromptFacts prompt;
  std::set<std::string> seen_prompts;
  std::int64_t repeats = 0;
  // Hash of a call that just failed, kept until the next pre, prompt or success.
  std::string retry_candidate;

  for (const Micro& m : micros) {
    if (m.kind == "ask") {
      pending.insert(m.ref);
      ++asked;
    } else if (m.kind == "pre") {
      // A retry is the same call made straight after its failure; with any other call in between
      // it no longer counts.
      if (!retry_candidate.empty() && retry_candidate == m.hash) ++retries;
      // Equal calls at 0, 300 and 600 seconds make a run of 3, while one at 601 starts a new run
      // of 1. Calls without a hash can't be compared, so they end the run and count 0.
      if (!m.hash.empty() && m.hash == run_hash && m.ts.Sub(run_first) <= kRunWindow) {
        ++run_len;
      } else {
        run_hash = m.hash;
        run_first = m.ts;
        run_len = m.hash.empty() ? 0 : 1;
      }
      longest_run = std::max(longest_run, run_len);
      // With an approval open the wait belongs to the person, so the gap is no stall.
      if (armed && pending.empty()) {
        auto gap = m.ts.Sub(last_success);
        if (gap >= kStallGap) {
          ++stalls;
          longest_gap = std::max(longest_gap, gap);
        }
      }
      if (m.edit) {
        ++ext_counts[m.ext];
        if (!m.cls.empty()) ++component_counts[m.cls];
        // An edit makes earlier test results stale, so the outcome needs a run after the last
        // edit.
        verified = false;
        ++edits;
      }
      ++calls;
      // Clearing this makes each success measure at most one gap, up to the next call.
      armed = false;
      retry_candidate.clear();
    } else if (m.kind == "prompt") {
      // The first prompt alone describes the request and sets its class; later ones count only as
      // repeats.
      if (!prompt_seen) {
        prompt_seen = true;
        first_class = m.cls;
        prompt.has_goal = (m.flags & kHasGoal) != 0;
        prompt.file_refs = m.refs;
        prompt.has_constraints = (m.flags & kConstraints) != 0;
        prompt.plan_requested = (m.flags & kPlan) != 0;
        prompt.has_repro = (m.flags & kRepro) != 0;
        prompt.len_bucket = m.bucket;
      }
      // insert reports false for a hash seen before. The same prompt sent three times gives 2
      // repeats, and prompts without a hash are left out.
      if (!m.hash.empty() && !seen_prompts.insert(m.hash).second) ++repeats;
      armed = false;
      retry_candidate.clear();
    } else if (m.kind == "post" || m.kind == "post_fail") {
      // A result for a call that was asked about shows it was allowed to run, even if it then
      // failed. Erasing the ref keeps it from counting twice.
      if (pending.erase(m.ref) > 0) ++approved;
      if (m.kind == "post_fail") {
        retry_candidate = m.hash;
        ++failed;
      } else {
        last_success = m.ts;
        armed = true;
        retry_candidate.clear();
      }
      // On a post record a class means a recognized test run. Whether it passed follows from the
      // record's kind, not from the parsed counts.
      if (!m.cls.empty()) {
        last_passed = m.kind == "post";
        failed_sum += m.failed;
        passed_sum += m.passed;
        verified = true;
        any_test = true;
        ++runs;
      }
    }
  }

  if (prompt_seen) {
    prompt.repeat_prompts = repeats;
    f.prompt = prompt;
  }
  // The class is that of the range's first prompt; the extension counts matter only when it says
  // nothing useful.
  f.task_type = TaskType(first_class, prompt_seen, ext_counts);
  f.component = Dominant(component_counts);
  f.tools = {calls, edits, failed, retries};
  // A loop takes at least three equal calls in one run.
  f.loops = {longest_run > 2, longest_run};
  // Whole minutes, rounded down: a longest stall of 359 seconds is reported as 5.
  f.stall = {std::chrono::duration_cast<std::chrono::minutes>(longest_gap).count(), stalls};
  f.tests.outcome = !any_test ? "not_run" : last_passed ? "pass" : "fail";
  f.tests.runs = runs;
  f.tests.passed = passed_sum;
  f.tests.failed = failed_sum;
  f.approvals = {asked, approved, static_cast<std::int64_t>(pending.size())};
  // Edit then a passing test gives verified_pass; a passing test then an edit gives unverified.
  // Without edits the tests don't matter here, though their result still stands in f.tests.
  if (edits == 0) f.outcome = "no_edit";
  else if (!verified) f.outcome = "unverified";
  else f.outcome = last_passed ? "verified_pass" : "verified_fail";
  return f;
}

// Assigns the gap between each two neighbouring records to the person, the agent or a stall. With
// fewer than two records all three stay 0.
TimeSplit SplitRange(Span micros) {
  TimeSplit t;
  std::set<std::string> pending;
  for (std::size_t i = 1; i < micros.size(); ++i) {
    const Micro& prev = micros[i - 1];
    const Micro& cur = micros[i];
    // The earlier record is applied first, so the gap after an ask already counts as waiting and
    // the gap after its result no longer does.
    if (prev.kind == "ask") pending.insert(prev.ref);
    else if (prev.kind == "post" || prev.kind == "post_fail") pending.erase(prev.ref);
    auto gap = cur.ts.Sub(prev.ts);
    // Records with equal or backward times add nothing, which keeps the sums from shrinking.
    if (gap <= std::chrono::nanoseconds{0}) continue;
    // Each gap is cut to whole seconds by itself, so a gap of 1.9 seconds adds 1.
    std::int64_t secs = std::chrono::duration_cast<seconds>(gap).count();
    // Time before a prompt is the person's, however long. Otherwise a gap of 299 seconds is agent
    // time and one of 300 is a stall.
    if (cur.kind == "prompt" || !pending.empty()) t.human += secs;
    else if (gap < kStallGap) t.agent += secs;
    else t.stall += secs;
  }
  return t;
}

std::vector<std::string> ComponentsOf(Span micros) {
  // The set removes duplicates and puts the names in order, so the result doesn't depend on the
  // order of edits.
  std::set<std::string> names;
  for (const Micro& m : micros) {
    if (m.kind == "pre" && m.edit && !m.cls.empty()) names.insert(m.cls);
  }
  return {names.begin(), names.end()};
}

enum class Decision { kNewTask, kContinuation, kSteering };

// What the walk remembers of the current task: label is the class of the prompt that opened it,
// and failing tells whether the last tool result since the last prompt was a failure.
struct SegState {
  bool started = false, committed = false, failing = false;
  std::string label;
};

// The order of the tests matters: the first prompt opens a task whatever its flags, and a resumed
// session continues the old one even if its text seems to state a goal.
Decision Decide(const SegState& s, const Micro& p) {
  if (!s.started) return Decision::kNewTask;
  const std::int64_t f = p.flags;
  if (f & kResumed) return Decision::kContinuation;
  // A "go on" prompt counts as such only in the smallest size bucket; a longer one may carry a new
  // request.
  const bool short_go_on = (f & kGoOn) && p.bucket == "s";
  // A stated goal opens a task when its class differs from the current label, or when the work so
  // far was committed. A second bug_fix goal before any commit stays in the same task.
  const bool label_change = (f & kHasGoal) && !short_go_on && (p.cls != s.label || s.committed);
  if (label_change) return Decision::kNewTask;
  // After a commit or push even a prompt without a goal starts a task, unless it is short, a brief
  // go-on or a git request, which still belong to the finished work.
  if (s.committed && !short_go_on && !(f & kGitRequest) && !(f & kShort)) return Decision::kNewTask;
  if (s.failing) return Decision::kSteering;
  return Decision::kContinuation;
}

// The walk both the segmentation and the task state make; on_new_task(i) runs before
// the state takes the prompt at i that opens a task.
template <typename OnNew, typename OnPrompt>
void Walk(Span micros, SegState& s, Totals* totals, OnNew on_new_task, OnPrompt on_prompt) {
  for (std::size_t i = 0; i < micros.size(); ++i) {
    const Micro& m = micros[i];
    if (m.kind == "git") {
      if (m.cls == "commit") {
        if (totals) ++totals->commits;
        s.committed = true;
      } else if (m.cls == "push") {
        if (totals) ++totals->pushes;
        s.committed = true;
      } else if (m.cls == "pr_create") {
        // Counted only: opening a pull request does not mark the task as committed.
        if (totals) ++totals->prs;
      }
    } else if (m.kind == "post") {
      s.failing = false;
    } else if (m.kind == "post_fail") {
      s.failing = true;
    } else if (m.kind == "prompt") {
      if (totals) ++totals->prompts;
      // Judged on the state before this prompt; failing is cleared only afterwards, because it
      // separates steering from continuation.
      Decision d = Decide(s, m);
      if (d == Decision::kNewTask) {
        on_new_task(i);
        s.label = m.cls;
        s.committed = false;
        s.started = true;
      }
      // Runs after on_new_task, so the prompt that opens a task is counted in the new task and not
      // in the one just closed.
      on_prompt(d);
      s.failing = false;
    }
  }
}

}  // namespace

std::string Dominant(const std::map<std::string, std::int64_t>& counts) {
  std::string best;
  std::int64_t n = 0;
  bool any = false;
  for (const auto& [k, v] : counts) {
    // The map is walked in key order and only a larger count replaces the best, so ties go to the
    // first name: docs 2 and ops 2 give docs. An empty map gives "".
    if (!any || v > n) {
      best = k;
      n = v;
      any = true;
    }
  }
  return best;
}

// A useful class from the prompt wins; otherwise the most edited kind of file decides. Mostly
// "code" names no type, so that ends as "other" with a prompt and "" without one.
std::string TaskType(const std::string& first_class, bool prompt_seen, const std::map<std::string, std::int64_t>& ext) {
  if (prompt_seen && !first_class.empty() && first_class != "other") return first_class;
  std::string d = Dominant(ext);
  if (d == "ops" || d == "docs" || d == "test") return d;
  return prompt_seen ? "other" : "";
}

SessionFacts FoldSession(const Meta& meta, const std::vector<Micro>& micros) { return FoldRange(meta, micros); }

TimeSplit SplitTime(const std::vector<Micro>& micros) { return SplitRange(micros); }

std::vector<std::string> EditedComponents(const std::vector<Micro>& micros) { return ComponentsOf(micros); }

// Moves git events of tasks without edits back to the nearest earlier task that has some, since a
// commit asked for in its own prompt belongs to the work before it. A commit stays put if that
// task already has one.
void ReattachLateCommits(std::vector<TaskFacts>& tasks) {
  for (std::size_t j = 1; j < tasks.size(); ++j) {
    if (tasks[j].tools.edits != 0) continue;
    std::size_t k = j;
    while (k > 0 && tasks[k - 1].tools.edits == 0) --k;
    // No earlier task has edits, so the events stay where they are.
    if (k == 0) continue;
    TaskFacts& to = tasks[k - 1];
    std::vector<GitEvent> stay;
    for (GitEvent& e : tasks[j].git) {
      // Looked up again for each event, because a commit just moved counts too. With commit A,
      // commit B and a push moving to a task without commits, A and the push move and B stays.
      bool has_commit = std::any_of(to.git.begin(), to.git.end(), [](const GitEvent& g) { return g.kind == "commit"; });
      if (e.kind == "commit" && has_commit) {
        stay.push_back(std::move(e));
      } else {
        to.git.push_back(std::move(e));
      }
    }
    tasks[j].git = std::move(stay);
  }
}

// Cuts the records into tasks at each prompt Decide calls new, and folds each piece by itself.
// Records ahead of the first prompt form a task of their own with 0 prompts.
Segmented Segment(const Meta& meta, const std::vector<Micro>& micros) {
  Segmented out;
  SegState s;
  std::size_t start = 0;
  std::int64_t prompts = 0, steering = 0;
  Span all(micros);
  // Turns the records from start up to but not including end into a task and resets the prompt
  // counters for the next. An empty range is ignored, as when the very first record is a prompt.
  auto close = [&](std::size_t end) {
    if (end <= start) return;
    Span range = all.subspan(start, end - start);
    SessionFacts f = FoldRange(meta, range);
    TaskFacts t;
    t.idx = static_cast<std::int64_t>(out.tasks.size());
    t.tools = f.tools;
    // A cut can part a result from its call. A range with a late post_fail and no pre has 1
    // failure and 0 calls, so failures are capped at calls, and retries at failures.
    t.tools.failed = std::min(t.tools.failed, t.tools.calls);
    t.tools.retries_after_error = std::min(t.tools.retries_after_error, t.tools.failed);
    t.task_type = f.task_type;
    // A task that changed no files is reported as an investigation for the listed types; any other
    // type, the empty one included, is kept.
    if (f.tools.edits == 0) {
      static const std::set<std::string> kToInvestigation = {"ops",     "docs",    "test",    "other",
                                                            "bug_fix", "feature", "refactor"};
      if (kToInvestigation.count(t.task_type)) t.task_type = "investigation";
    }
    t.started_at = f.started_at;
    t.ended_at = f.ended_at;
    t.loops = f.loops;
    t.stall = f.stall;
    t.tests = f.tests;
    t.outcome = f.outcome;
    t.prompts = prompts;
    t.steering_turns = steering;
    t.components = ComponentsOf(range);
    t.agent_seconds = SplitRange(range).agent;
    for (const Micro& m : range) {
      // A commit without a sha is left out of the task's list but is still in totals.commits,
      // which Walk counts.
      if (m.kind != "git" || (m.cls == "commit" && m.sha.empty())) continue;
      t.git.push_back({m.cls, m.ts, m.sha, m.pr});
    }
    out.tasks.push_back(std::move(t));
    prompts = 0;
    steering = 0;
  };
  Walk(
      all, s, &out.totals,
      [&](std::size_t i) {
        // Closing comes before start moves, since close reads start as the beginning of the old
        // task.
        close(i);
        start = i;
      },
      [&](Decision d) {
        if (d == Decision::kSteering) ++steering;
        ++prompts;
      });
  // No prompt follows the last task, so it is closed by hand.
  close(micros.size());
  ReattachLateCommits(out.tasks);
  out.totals.tasks = static_cast<std::int64_t>(out.tasks.size());
  // Covers the whole session, gaps between tasks included, so its agent_seconds can exceed the sum
  // over the tasks.
  TimeSplit split = SplitRange(all);
  out.totals.agent_seconds = split.agent;
  out.totals.human_seconds = split.human;
  out.totals.stall_seconds = split.stall;
  return out;
}

// Replays the same walk as Segment without building tasks. opened counts the prompts that opened a
// task and so serves as a task number that grows as records are added.
TaskStateResult TaskState(const std::vector<Micro>& micros) {
  SegState s;
  TaskStateResult r;
  Walk(
      Span(micros), s, nullptr, [&](std::size_t) { ++r.opened; }, [](Decision) {});
  r.label = s.label;
  r.failing = s.failing;
  r.committed = s.committed;
  r.started = s.started;
  return r;
}

bool StartsTask(const std::vector<Micro>& micros, const Micro& p) {
  TaskStateResult t = TaskState(micros);
  // Filled by position, so the order must follow SegState's fields; three of them are bool, and a
  // swap would still compile.
  SegState s{t.started, t.committed, t.failing, t.label};
  return Decide(s, p) == Decision::kNewTask;
}

// The session's figures come from a fold over all records, not from adding up tasks, so a run or
// retry across a task border still counts here.
SessionFacts Finalize(const Meta& meta, const std::vector<Micro>& micros) {
  SessionFacts f = FoldRange(meta, micros);
  Segmented s = Segment(meta, micros);
  f.tasks = std::move(s.tasks);
  f.totals = s.totals;
  return f;
}

// ---- JSON --------------------------------------------------------------------------

namespace {

// Writes one JSON object: the constructor opens the brace and the destructor closes it, so the C++
// scope sets the nesting. A nested Obj shares the same string and must end before its parent
// writes again.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  ~Obj() { out_ += '}'; }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // Writes the comma and the key, and returns the buffer for the caller to append exactly one
  // value. The key is not escaped, so it has to be a plain literal.
  std::string& Key(const char* k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }
  void Str(const char* k, const std::string& v) { lib::json::AppendString(Key(k), v, true); }
  // Leaves the key out when the value is empty, so a reader must take a missing key as "".
  void StrOmit(const char* k, const std::string& v) {
    if (!v.empty()) Str(k, v);
  }
  void Int(const char* k, std::int64_t v) { Key(k) += std::to_string(v); }
  void IntOmit(const char* k, std::int64_t v) {
    if (v != 0) Int(k, v);
  }
  void Bool(const char* k, bool v) { Key(k) += v ? "true" : "false"; }
  void Time(const char* k, const lib::Time& t) { AppendTime(Key(k), t); }

 private:
  std::string& out_;
  bool first_ = true;
};

void PutTools(std::string& out, const ToolFacts& t) {
  Obj o(out);
  o.Int("calls", t.calls);
  o.Int("edits", t.edits);
  o.Int("failed", t.failed);
  o.Int("retries_after_error", t.retries_after_error);
}

void PutLoops(std::string& out, const LoopFacts& l) {
  Obj o(out);
  o.Bool("detected", l.detected);
  o.Int("max_repeat", l.max_repeat);
}

void PutStall(std::string& out, const StallFacts& s) {
  Obj o(out);
  o.Int("max_minutes", s.max_minutes);
  o.Int("count", s.count);
}

void PutTests(std::string& out, const TestFacts& t) {
  Obj o(out);
  o.Str("outcome", t.outcome);
  o.Int("runs", t.runs);
  o.Int("passed", t.passed);
  o.Int("failed", t.failed);
}

// Fields appear in the order of these calls. Empty lists, type, sha and zero pr are left out,
// while the tool, loop, stall and test objects are written even when all zero.
void PutTask(std::string& out, const TaskFacts& t) {
  Obj o(out);
  o.Int("idx", t.idx);
  o.StrOmit("task_type", t.task_type);
  o.Time("started_at", t.started_at);
  o.Time("ended_at", t.ended_at);
  o.Int("prompts", t.prompts);
  o.Int("steering_turns", t.steering_turns);
  if (!t.components.empty()) {
    std::string& s = o.Key("components");
    s += '[';
    for (std::size_t i = 0; i < t.components.size(); ++i) {
      if (i) s += ',';
      lib::json::AppendString(s, t.components[i], true);
    }
    s += ']';
  }
  PutTools(o.Key("tools"), t.tools);
  PutLoops(o.Key("loops"), t.loops);
  PutStall(o.Key("stall"), t.stall);
  PutTests(o.Key("tests"), t.tests);
  o.Str("outcome", t.outcome);
  o.Int("agent_seconds", t.agent_seconds);
  if (!t.git.empty()) {
    std::string& s = o.Key("git");
    s += '[';
    for (std::size_t i = 0; i < t.git.size(); ++i) {
      if (i) s += ',';
      // Ends with each pass of the loop, so its brace is closed before the next comma or the
      // bracket.
      Obj g(s);
      g.Str("kind", t.git[i].kind);
      g.Time("ts", t.git[i].ts);
      g.StrOmit("sha", t.git[i].sha);
      g.IntOmit("pr", t.git[i].pr);
    }
    s += ']';
  }
  o.IntOmit("ctx_start_bucket", t.ctx_start_bucket);
}

}  // namespace

std::string EncodeSessionFacts(const SessionFacts& f) {
  std::string out;
  {
    // The inner scope ends this object before out is returned; without it the last brace would be
    // added only as the locals are destroyed.
    Obj o(out);
    o.Str("schema", f.schema);
    o.StrOmit("session", f.session);
    o.StrOmit("host", f.host);
    o.Time("started_at", f.started_at);
    o.Time("ended_at", f.ended_at);
    o.StrOmit("repo", f.repo);
    o.StrOmit("task_type", f.task_type);
    o.StrOmit("component", f.component);
    if (f.prompt) {
      Obj p(o.Key("prompt"));
      p.Bool("has_goal", f.prompt->has_goal);
      p.Int("file_refs", f.prompt->file_refs);
      p.Bool("has_constraints", f.prompt->has_constraints);
      p.Bool("plan_requested", f.prompt->plan_requested);
      p.Bool("has_repro", f.prompt->has_repro);
      p.Str("len_bucket", f.prompt->len_bucket);
      p.Int("repeat_prompts", f.prompt->repeat_prompts);
    }
    PutTools(o.Key("tools"), f.tools);
    PutLoops(o.Key("loops"), f.loops);
    PutStall(o.Key("stall"), f.stall);
    PutTests(o.Key("tests"), f.tests);
    o.Str("outcome", f.outcome);
    {
      // Has a block of its own so that its brace is written before the next key.
      Obj a(o.Key("approvals"));
      a.Int("asked", f.approvals.asked);
      a.Int("approved", f.approvals.approved);
      a.Int("not_run", f.approvals.not_run);
    }
    if (!f.tasks.empty()) {
      std::string& s = o.Key("tasks");
      s += '[';
      for (std::size_t i = 0; i < f.tasks.size(); ++i) {
        if (i) s += ',';
        PutTask(s, f.tasks[i]);
      }
      s += ']';
    }
    {
      Obj t(o.Key("totals"));
      t.Int("commits", f.totals.commits);
      t.Int("pushes", f.totals.pushes);
      t.Int("prs", f.totals.prs);
      t.Int("prompts", f.totals.prompts);
      t.Int("tasks", f.totals.tasks);
      t.Int("agent_seconds", f.totals.agent_seconds);
      t.Int("human_seconds", f.totals.human_seconds);
      t.Int("stall_seconds", f.totals.stall_seconds);
    }
    // Neither fold in this file sets quality, so the key appears only when a caller has filled it
    // in.
    if (f.quality) {
      const Quality& q = *f.quality;
      Obj qo(o.Key("quality"));
      qo.Int("peak_ctx_bucket", q.peak_ctx_bucket);
      qo.Int("base_ctx_bucket", q.base_ctx_bucket);
      qo.Int("calls", q.calls);
      qo.Int("compactions", q.compactions);
      qo.Int("idle_rewrites", q.idle_rewrites);
      qo.Int("rewritten_bucket", q.rewritten_bucket);
      qo.Int("big_results", q.big_results);
      qo.Int("rereads", q.rereads);
      qo.Int("light_calls_total", q.light_calls_total);
      qo.Int("light_calls_frontier", q.light_calls_frontier);
    }
  }
  return out;
}

}  // namespace facts
