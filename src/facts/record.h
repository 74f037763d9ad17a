// The session facts record: one per finished agent session, folded from its
// micro-facts, split into tasks, and written to the outbox as one compact JSON line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "facts/derive.h"
#include "lib/timefmt.h"

namespace facts {

inline constexpr const char* kSchema = "velmora.session-facts/v2";

struct PromptFacts {
  bool has_goal = false;
  std::int64_t file_refs = 0;
  bool has_constraints = false;
  bool plan_requested = false;
  bool has_repro = false;
  std::string len_bucket;
  std::int64_t repeat_prompts = 0;
};

struct ToolFacts {
  std::int64_t calls = 0, edits = 0, failed = 0, retries_after_error = 0;
};

struct LoopFacts {
  bool detected = false;
  std::int64_t max_repeat = 0;
};

struct StallFacts {
  std::int64_t max_minutes = 0, count = 0;
};

struct TestFacts {
  std::string outcome = "not_run";
  std::int64_t runs = 0, passed = 0, failed = 0;
};

struct ApprovalFacts {
  std::int64_t asked = 0, approved = 0, not_run = 0;
};

struct GitEvent {
  std::string kind;
  lib::Time ts;
  std::string sha;
  std::int64_t pr = 0;
};

struct TaskFacts {
  std::int64_t idx = 0;
  std::string task_type;
  lib::Time started_at, ended_at;
  std::int64_t prompts = 0, steering_turns = 0;
  std::vector<std::string> components;
  ToolFacts tools;
  LoopFacts loops;
  StallFacts stall;
  TestFacts tests;
  std::string outcome;
  std::int64_t agent_seconds = 0;
  std::vector<GitEvent> git;
  std::int64_t ctx_start_bucket = 0;
};

struct Totals {
  std::int64_t commits = 0, pushes = 0, prs = 0, prompts = 0, tasks = 0;
  std::int64_t agent_seconds = 0, human_seconds = 0, stall_seconds = 0;
};

struct Quality {
  std::int64_t peak_ctx_bucket = 0, base_ctx_bucket = 0, calls = 0, compactions = 0, idle_rewrites = 0,
               rewritten_bucket = 0, big_results = 0, rereads = 0, light_calls_total = 0, light_calls_frontier = 0;
};

struct SessionFacts {
  std::string schema = kSchema;
  std::string session, host;
  lib::Time started_at, ended_at;
  std::string repo, task_type, component;
  std::optional<PromptFacts> prompt;
  ToolFacts tools;
  LoopFacts loops;
  StallFacts stall;
  TestFacts tests;
  std::string outcome;
  ApprovalFacts approvals;
  std::vector<TaskFacts> tasks;
  Totals totals;
  std::optional<Quality> quality;
};

// The session's identity handed to the fold.
struct Meta {
  std::string session, host, repo;
};

// FoldSession and the task segmentation; micros in time order.
SessionFacts Finalize(const Meta& meta, const std::vector<Micro>& micros);
// Every field but tasks, totals and quality.
SessionFacts FoldSession(const Meta& meta, const std::vector<Micro>& micros);
std::string TaskType(const std::string& first_class, bool prompt_seen, const std::map<std::string, std::int64_t>& ext);
// The key with the highest count, the first in byte order among equals; "" when empty.
std::string Dominant(const std::map<std::string, std::int64_t>& counts);

// The compact JSON of the record (keys in declaration order, empty members left out as
// the format says), without a line feed.
std::string EncodeSessionFacts(const SessionFacts& f);

// ---- task segmentation -------------------------------------------------------------

struct Segmented {
  std::vector<TaskFacts> tasks;
  Totals totals;
};
Segmented Segment(const Meta& meta, const std::vector<Micro>& micros);

struct TaskStateResult {
  std::int64_t opened = 0;
  std::string label;
  bool failing = false, committed = false, started = false;
};
TaskStateResult TaskState(const std::vector<Micro>& micros);
// Whether the prompt micro-fact p would open a new task after micros.
bool StartsTask(const std::vector<Micro>& micros, const Micro& p);
// Sorted names of the components edited in micros.
std::vector<std::string> EditedComponents(const std::vector<Micro>& micros);

struct TimeSplit {
  std::int64_t agent = 0, human = 0, stall = 0;
};
TimeSplit SplitTime(const std::vector<Micro>& micros);
void ReattachLateCommits(std::vector<TaskFacts>& tasks);

}  // namespace facts
