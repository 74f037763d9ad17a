// The Claude Code hook adapter: one hook payload in, the answer Claude Code reads out.
//
// Claude Code runs the guard for every tool call (PreToolUse), after it (PostToolUse,
// PostToolUseFailure), for every prompt (UserPromptSubmit) and at the end of a session
// (SessionEnd). An allowed call gets no answer at all; an answer is one compact JSON
// object with sorted keys and "<", ">" and "&" escaped, and a line feed. The adapter
// never fails the agent: bad input, unreadable rules and internal faults are logged as
// "error" events, and a tool call that could not be judged is asked about.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "guard/check.h"

namespace guard {

// The most the hook reads of its standard input; a longer payload is bad input.
inline constexpr std::size_t kHookInputLimit = 8u << 20;

// Handles one payload (the first JSON value of input) and appends the answer, if any,
// to out. intent: whether prompts may get the Velmora intent context.
void HookWithOptions(std::string_view input, std::string& out, const HookEnv& env, bool intent);

// The PreToolUse answer; nothing when both verdict and message are empty.
void WriteDecision(std::string& out, const std::string& verdict, const std::string& reason,
                   const std::string& message);

// A payload over kHookInputLimit is too large to read whole, so it cannot be judged: it
// is logged as bad input, and a tool call, or what may be one (no readable event name),
// is asked about rather than let through by the silence of an empty answer; judging
// says which. False, and nothing done, for a payload within the limit.
bool AnswerOversized(std::string_view input, std::string& out, const std::string& home, const lib::Time& start,
                     const std::string& host, bool& judging);

// A hint for the person when an ask comes from a token an MCP server returned while
// the installed hooks do not let the guard recognise such tokens.
std::string ProvenanceHint(const std::string& home, const std::string& cwd, const std::vector<Action>& actions);

// The session-facts derivation that an ask is reported to. The session facts build on
// this package, so the hook command puts theirs in; without one nothing is derived.
// The derivation keeps to its own time budget and never throws.
using Derivation = std::function<void(const std::string& home, const std::string& session,
                                      const std::string& tool_use_id, const lib::Time& at)>;
Derivation& FactsDerivation();

// Reports an ask to the derivation. Nothing for a skipped call or a session id that is
// not 1 to 128 letters, digits, "-" and "_".
void DeriveAfterReply(const std::string& home, const std::string& session, bool skip, const std::string& tool_use_id,
                      const lib::Time& at);

}  // namespace guard
