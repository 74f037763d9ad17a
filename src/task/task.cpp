/*
 * Decides whether a directory's repository and branch point at a task, and turns the resulting
 * hint into JSON. Detect fills only Repo and Branch, so whether its hint is Empty rests on
 * IsDefaultBranch.
 */
#include "task/task.h"

#include "lib/text.h"

namespace task {

bool IsDefaultBranch(std::string_view branch) {
  std::string b = lib::ToLower(lib::TrimSpace(branch));
  for (std::string_view d : {"main", "master", "production", "prod", "dev", "develop", "development", "trunk",
                             "staging", "head"}) {
    if (b == d) return true;
  }
  return false;
}

bool Hint::Empty() const {
  if (!TaskID.empty() || Issue != 0 || PR != 0 || !SessionID.empty()) return false;
  // A repository alone names no work; it needs a branch that is not a default one.
  return Repo.empty() || Branch.empty() || IsDefaultBranch(Branch);
}

lib::json::Value Hint::ToJSON() const {
  lib::json::Value v = lib::json::Value::object();
  if (!TaskID.empty()) v["task_id"] = TaskID;
  if (!Repo.empty()) v["repo"] = Repo;
  if (Issue != 0) v["issue"] = Issue;
  if (PR != 0) v["pr"] = PR;
  if (!Branch.empty()) v["branch"] = Branch;
  if (!SessionID.empty()) v["session_id"] = SessionID;
  return v;
}

Hint Detect(const std::string& dir, const RepoResolver& resolver) {
  Hint h;
  if (!resolver) return h;
  auto [repo, branch] = resolver(dir);
  h.Repo = lib::ToLower(lib::TrimSpace(repo));
  std::string b(lib::TrimSpace(branch));
  // The match is case-sensitive: "head" is stored, though IsDefaultBranch still counts it as
  // default.
  if (b != "HEAD") h.Branch = b;
  return h;
}

}  // namespace task
