// Reading issue numbers out of branch names, and the hint's one-line and JSON forms.
#include <re2/re2.h>

#include <charconv>

#include "lib/text.h"
#include "task/task.h"

namespace task {

std::int64_t IssueFromBranch(std::string_view branch) {
  // Compiled on first use: most commands never look at a branch name.
  static const RE2* const patterns[] = {
      new RE2(R"(^(?:[a-z]+/)?(?:issues?[-_/]?|gh[-_]|#)([1-9][0-9]{0,9})(?:[-_/.]|$))"),
      new RE2(R"(^(?:[a-z]+/)?([1-9][0-9]{0,9})[-_])"),
  };
  std::string b = lib::ToLower(lib::TrimSpace(branch));
  for (const RE2* re : patterns) {
    std::string digits;
    if (!RE2::PartialMatch(b, *re, &digits)) continue;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  return 0;
}

std::string Hint::Describe() const {
  if (!TaskID.empty()) return TaskID;
  if (!Repo.empty() && Issue > 0) return Repo + "#" + std::to_string(Issue);
  if (!Repo.empty() && PR > 0) return Repo + "#" + std::to_string(PR);
  if (!Repo.empty() && !Branch.empty() && !IsDefaultBranch(Branch)) {
    if (std::int64_t n = IssueFromBranch(Branch); n > 0) return Repo + "#" + std::to_string(n);
    return Repo + " @ " + Branch;
  }
  if (!SessionID.empty()) return "session " + SessionID;
  return {};
}

std::string Hint::JSON() const {
  auto text = lib::json::Write(ToJSON(), lib::json::kCompact);
  return text ? *text : std::string();
}

}  // namespace task
