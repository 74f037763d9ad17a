// One guard check of an agent's tool call, the same for every agent host: the call's
// actions judged against the rules and the session's approvals, the decision recorded
// in the event log, and a fault anywhere on the way turned into an ask, so that the
// guard never lets a call through unjudged and never leaves the agent without answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "guard/event.h"
#include "guard/guard.h"
#include "guard/rules.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace guard {

// The reason an agent gets when the check itself failed.
inline constexpr const char* kCouldNotCheck =
    "Tessarin guard could not check this call (an internal error, logged in ~/.tessarin/guard/events.jsonl), so it "
    "asks you instead.";

// "Tessarin guard could not read its rules (<err>). Fix the file, then run tessarin
// guard rules to check it."
std::string RulesErrorReason(const lib::Error& err);

// The repository root whose project rules apply: the nearest directory at or above dir
// that holds a ".git" entry of any kind; "" when none does. "/" itself is not tested.
std::string RepoRoot(const std::string& dir);

// The rules for home and the repository root (empty: no project file), the allow
// values applied, the actions evaluated at now. Only a rules file that does not load
// fails it.
lib::Result<Decision> Check(const std::string& home, const std::string& root, const std::vector<Action>& actions,
                            const lib::Time& now);

// How a host named the call, as the event log records it.
struct CallRecord {
  std::string host;  // "" for Claude Code, "cursor", "droid"
  std::string session;
  std::string tool;
  std::string tool_use_id;
  std::string mode;
};

// Appends the "pre" event of a judged call; verdict is the one answered. A call with
// no actions and no verdict leaves no trace.
void Record(const std::string& home, const lib::Time& start, const Clock& clock, const std::vector<Action>& actions,
            const CallRecord& call, const Decision& d, const std::string& verdict);

// Runs work; should it throw, appends an "error" event ("panic: " and what was thrown)
// and calls ask with kCouldNotCheck. Returns whether work finished normally. Never
// throws itself.
bool RecoverCheck(const std::string& home, const lib::Time& start, const std::string& host,
                  const std::function<void(const std::string& reason)>& ask, const std::function<void()>& work) noexcept;

// ---- the shared check sequence of the hook adapters ----------------------------------

// A tool call as the host named it.
struct ToolCall {
  std::string host;  // the approvals' host id: "claude-code", "cursor" or "droid"
  std::string event_host;  // what the event log records: "" for Claude Code
  std::string tool;
  const lib::json::Value* input = nullptr;  // the tool's input object (null: none)
  std::string cwd;
  std::string session;
  std::string mode;
  std::string tool_use_id;  // or the host's correlation id
  // The call's actions when the host's call is not one Canonicalize knows (Cursor's
  // MCP and file events, Droid's patches); tool and input are then not canonicalised.
  std::function<std::vector<Action>()> actions;
};

// The outside world of a check.
struct HookEnv {
  std::string home;
  Clock clock;
  RepoResolver resolver;                                        // may be empty
  std::function<std::string(const std::string& session)> notice;  // may be empty
};

// What the adapter answers: verdict "", "ask" or "deny", the reason for the agent and a
// message for the person (each may be empty).
struct CheckAnswer {
  std::string verdict;
  std::string reason;
  std::string message;
  std::vector<Action> actions;  // as judged (after the seen store's filter)
  // The rules could not be read or the check broke: the reason says so, and nothing
  // was recorded or noted pending.
  bool failed = false;
  // The rules asked, but the host cannot ask before this call, so the verdict is "deny".
  bool ask_stopped = false;
  // The ask came (also) from the rule that fails closed: part of the command or a
  // target could not be read.
  bool unreadable = false;
};

// What differs between hosts in the sequence.
struct CheckExtras {
  // A hint appended to an ask's message (Claude Code's provenance hint).
  std::function<std::string(const std::vector<Action>& actions)> ask_hint;
  // The host puts an ask to the person, so the reason may say that approving lets the
  // same action through for the rest of the session. A host that cannot ask before
  // this call gets "deny" wherever the check would ask, and nothing is noted pending.
  bool host_can_ask = true;
  // The host may ask, but not about what the guard could not read (Cursor's own
  // reading of an ask there is no check at all): that ask becomes "deny".
  bool deny_unreadable = false;
  // Claude Code's Velmora steps, run on the verdict after the approvals: a reason
  // denies the call with it instead (the once-per-session nudge, already logged), and
  // the call is then neither recorded as checked nor noted pending.
  std::function<std::string(const std::string& verdict)> velmora;
};

// The check sequence every hook adapter runs for a tool call: canonicalise, drop the
// findings of ids the session's MCP servers returned, check against the rules (a rules
// file that does not load asks, with the notice), apply the session's approvals, record
// the "pre" event, note an ask as pending, and build the reason. start is the hook's
// start time (read once). The adapter decodes its payload into a ToolCall, writes the
// answer in its host's format, and after an ask calls DeriveAfterReply. Never throws:
// a fault gives the could-not-check ask and an "error" event.
CheckAnswer CheckToolCall(const HookEnv& env, const lib::Time& start, const ToolCall& call,
                          const CheckExtras& extras = {});

}  // namespace guard
