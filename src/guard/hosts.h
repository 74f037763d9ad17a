// The agents the guard supports and what their hooks let it see: for each host the hook
// surfaces through which actions reach the guard, whether an ask can be put to the person
// there, and the host's known gaps. From it, how well a rule holds on a host: enforced,
// stop-only (an ask becomes a stop) or advisory (it never fires there).
#pragma once

#include <string>
#include <vector>

#include "guard/rules.h"
#include "lib/json.h"

namespace guard {

struct Surface {
  std::vector<std::string> kinds;  // action-kind globs the surface produces
  std::string name;
  bool can_ask = false;
};

struct HostInfo {
  std::string id;    // "claude-code", "cursor", "droid"
  std::string name;  // "Claude Code", "Cursor", "Factory Droid"
  std::vector<Surface> surfaces;
  std::vector<std::string> gaps;
};

struct RuleSupport {
  std::string rule;
  std::string level;  // "enforced", "stop-only", "advisory"
  std::string why;
};

lib::json::Value ToJSON(const RuleSupport& s);

// The fixed table, in order: Claude Code, Cursor, Factory Droid.
const std::vector<HostInfo>& Hosts();

// Whether a surface with these kind globs produces an action that the rule's action
// glob can match.
bool SurfaceProduces(const std::vector<std::string>& surface_kinds, const std::string& rule_action);
RuleSupport Support(const HostInfo& host, const Rule& rule);
// The rules that are not fully enforced on the host, sorted by id.
std::vector<RuleSupport> NotFullyEnforced(const HostInfo& host, const std::vector<Rule>& rules);

}  // namespace guard

// What an agent's settings file says about the guard's hooks, for `guard status`. Text
// that is not JSON answers false everywhere and names no executable.
namespace guard::installed {

struct ClaudeMarks {
  bool guard = false;           // a guard group under PreToolUse
  bool prompt = false;          // a guard group under UserPromptSubmit
  bool intent = false;          // ... whose command does not end in --no-intent
  bool provenance = false;      // a guard PostToolUse group that sees MCP calls
  bool read_approvals = false;  // a guard PostToolUse group that sees Read
  bool grep_nudge = false;      // a guard PreToolUse group that sees Grep
};
ClaudeMarks Claude(std::string_view settings);

struct CursorMarks {
  bool installed = false;      // a guard entry under beforeShellExecution
  bool session_start = false;  // a guard entry under sessionStart
};
CursorMarks Cursor(std::string_view hooks_file);

struct DroidMarks {
  bool pre_tool = false;    // PreToolUse
  bool prompts = false;     // UserPromptSubmit
  bool after_read = false;  // a PostToolUse group whose matcher covers Read
};
DroidMarks Droid(std::string_view file);

// An empty matcher and "*" cover every tool; otherwise the matcher is an anchored RE2
// pattern, and one that does not compile covers nothing.
bool MatcherCovers(std::string_view matcher, std::string_view tool);
// The executable of a guard hook command line ("'/opt/my tools/tessarin' guard hook
// --host cursor" gives "/opt/my tools/tessarin"), or "" when it is none.
std::string HookExecutable(std::string_view command);
// Every guard hook executable the document names anywhere, first-seen order, no repeats.
std::vector<std::string> HookExecutables(std::string_view settings);

}  // namespace guard::installed
