// The check of a prompt before the agent sends it to the model. A prompt cannot wait
// for an answer, so where a tool call would be asked about, the prompt is held back
// with the reason, and the person may send it again with the word "nosecretcheck" at
// its start or end. A deny cannot be overridden that way. Reports that the agent's own
// harness passes on (subagent and task reports) are never held back by an ask.
//
// Nothing of the prompt or of what was found in it is logged: events carry kinds,
// rule ids and counts.
#pragma once

#include <string>
#include <vector>

#include "guard/check.h"
#include "guard/rules.h"

namespace guard {

struct PromptContext {
  std::string host;  // "" for Claude Code
  std::string session;
  std::string tool_use_id;
  std::string mode;
  Clock clock;
  RepoResolver resolver;  // may be empty
};

struct PromptResult {
  bool block = false;
  std::string reason;
  std::string message;
};

PromptResult CheckPrompt(const std::string& home, const std::string& prompt, const std::string& cwd,
                         const lib::Time& start, PromptContext ctx);

bool HasResendMarker(std::string_view prompt);
bool IsHarnessEnvelope(std::string_view prompt);
std::vector<Action> MatchedActions(const std::vector<Action>& actions, const Decision& d);
std::vector<std::string> Details(const Decision& d);
std::string PromptReason(const Decision& d, const std::string& answer);
// 16 lower-case hex characters from 8 secure random bytes ("" when the source fails).
std::string RandomID();

}  // namespace guard
