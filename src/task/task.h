// The task an agent session works on, as far as the repository and branch tell it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/json.h"

namespace task {

struct Hint {
  std::string TaskID;
  std::string Repo;
  std::int64_t Issue = 0;
  std::int64_t PR = 0;
  std::string Branch;
  std::string SessionID;

  // No task id, issue, pull request or session, and no repository with a feature branch.
  bool Empty() const;
  // "task_id", "repo", "issue", "pr", "branch", "session_id", each only when set.
  lib::json::Value ToJSON() const;
  // ToJSON as one compact line.
  std::string JSON() const;
  // One line naming the work: the task id, "owner/name#12", "owner/name @ branch" or
  // "session <id>"; "" when there is nothing to name.
  std::string Describe() const;
};

// main, master, production, prod, dev, develop, development, trunk, staging, head.
bool IsDefaultBranch(std::string_view branch);

// The issue number a branch name carries ("feature/123-login", "issue-42", "gh_15.x",
// "#9"), or 0.
std::int64_t IssueFromBranch(std::string_view branch);

// The repository ("owner/name") and branch of a directory.
using RepoResolver = std::function<std::pair<std::string, std::string>(const std::string& dir)>;

// Repository (lower case) and branch ("HEAD" counts as none) from the resolver; an empty
// hint without one.
Hint Detect(const std::string& dir, const RepoResolver& resolver);

}  // namespace task
