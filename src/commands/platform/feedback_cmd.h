// tessarin feedback accept | reject: a person's verdict on an agent's edit, sent to the
// Velmora telemetry service; and the call to that service that other commands share.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/velmora_target.h"
#include "auth/manager.h"
#include "guard/team.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "task/task.h"

namespace platformcmd {

struct feedbackFlags {
  std::string reason{}, decision{}, ref{};
  std::int64_t issue = 0, pr = 0;
  std::string task{}, session{};
};

// The outside effects of the command; tests replace them.
struct feedbackSeams {
  std::function<bool()> human_at_terminal;
  task::RepoResolver repo_resolver;
  std::function<std::string(const std::string& dir)> current_edit_ref;
  std::function<lib::Result<lib::json::Value>(std::stop_token, const lib::json::Value& body)> post;
};
feedbackSeams& feedbackEffects();

std::string feedbackReasonList();
// The reason table: each code (upper case, "_") and what it means, in table order.
std::vector<std::pair<std::string, std::string>> feedbackReasons();
// The code ("wrong-approach" -> "WRONG_APPROACH") and whether it is one of the table.
std::pair<std::string, bool> normalizeReason(std::string_view reason);
// "commit@<12 hex>" for a clean checkout, "worktree@<12 hex>" with tracked changes, else "".
std::string currentEditRef(const std::string& dir);
task::Hint feedbackHint(const std::string& dir, const feedbackFlags& f);
// The body and the reason code.
lib::Result<std::pair<lib::json::Value, std::string>> feedbackBody(const std::string& verb, const feedbackFlags& f);
lib::Result<lib::json::Value> postFeedback(std::stop_token stop, const lib::json::Value& body);
lib::Error runFeedback(lib::cmd::Command& c, const std::string& verb, const feedbackFlags& f);

using account::velmoraTarget;
// One JSON call to the Velmora API with the sign-in token.
lib::Error velmoraCall(std::stop_token stop, const std::string& method, const std::string& token,
                       const std::string& path, const guard::TeamConfig& target, const std::string* body,
                       lib::json::Value* out);
bool isSyncAuthError(const lib::Error& err);

}  // namespace platformcmd
