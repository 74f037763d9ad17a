// Velmora in the guard's hooks. Velmora keeps an organisation's decisions and history
// and offers agents two MCP tools: `related_context` (the decisions behind code about
// to change) and `recall` (past pull requests, issues, RFCs, docs and chat). For
// repositories of the organisations in scope the hooks teach the agent to use them:
//   - the intent context: a prompt that reads as an instruction to change code, and a
//     Cursor session's start, get a text that asks the agent to call
//     `related_context` first, with a task hint naming the repository and session;
//   - hints: other Claude Code prompts in scope get a short Velmora hint;
//   - the nudge: once per Claude Code session, a search of the organisation's history
//     or docs (gh search, git log --grep, grepping docs folders, changelogs or other
//     checkouts) made before the agent used Velmora is denied once with a pointer to
//     `recall`; the same call again goes through.
// A per-session record (~/.tessarin/guard/velmora/<session>.json) remembers whether
// Velmora applied, was used, hinted and nudged. The experiment's arm file
// (velmoratelemetry::ArmPath) mutes all of it while its "off" arm is fresh.
//
// Everything here runs inside agent hooks: patterns are compiled on first use, a
// directory listing stops after 500 entries, and files from outside are read with a
// size limit and only as regular files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/check.h"
#include "guard/guard.h"
#include "lib/json.h"
#include "lib/timefmt.h"
#include "task/task.h"

namespace re2 {
class RE2;
}

namespace guard {

// ---- texts ---------------------------------------------------------------------------

extern const std::string_view kPromptIntentText;   // 1118 characters
extern const std::string_view kSessionStartText;   // 1321 characters
extern const std::string_view kVelmoraLongHint;    // 790 characters
extern const std::string_view kVelmoraShortHint;   // 271 characters
extern const std::string_view kVelmoraNudgeText;

// ---- the intent context --------------------------------------------------------------

struct IntentOrgList {
  std::vector<std::string> orgs;
  std::string source;  // "env", "velmora" or "default"
};

// The organisations in scope: $VELMORA_HOOK_ORGS when it is not blank, else the team
// state's intent_orgs when intent_orgs_known, else none.
IntentOrgList IntentOrgs(const std::string& home);
// The comma-separated items, each trimmed, empty ones dropped.
std::vector<std::string> SplitOrgs(std::string_view text);
// The directory's repository owner is one of the organisations in scope (any case).
bool IntentInScope(const std::string& home, const std::string& dir, const RepoResolver& resolver);
// The task hint for dir: repository and branch (a default branch dropped) and session.
task::Hint IntentTask(const std::string& dir, const std::string& session, const RepoResolver& resolver);
// " Pass `task` = <hint JSON> to `related_context`. Call `record`..." or "" for an
// empty hint; it follows a context text directly.
std::string TaskContext(const task::Hint& hint);
// Whether a prompt reads as an instruction to change something (not a question, not a
// list of links, not status chatter).
bool IsInstruction(std::string_view prompt);
// The arm file says "off" and was fetched at most 35 minutes before now.
bool ArmOffToday(const std::string& home, const lib::Time& now);
// The intent context for one prompt, or "". The arm is read against the system clock.
std::string PromptIntent(const std::string& home, std::string_view prompt, const std::string& cwd,
                         const std::string& session, const RepoResolver& resolver);
// Approvals, thanks and status chatter ("lgtm", "ship it"), compiled on first use.
const re2::RE2& VelmoraChatterPattern();
// Whether the pattern matches somewhere in text; most texts are decided without it.
bool IsVelmoraChatter(std::string_view text);
// Cursor's sessionStart answer: {} out of scope, else {"additional_context": ...}.
lib::json::Value CursorSessionStart(const std::string& home, const std::string& root, const std::string& session,
                                    const RepoResolver& resolver);
// A hook answer line: compact, keys sorted, "<", ">" and "&" escaped, a line feed.
void WriteHookAnswer(std::string& out, const lib::json::Value& v);

// ---- the per-session record ----------------------------------------------------------

struct VelmoraUse {
  bool on = false;      // Velmora context applied to a prompt of the session
  bool used = false;    // the agent called recall or related_context
  bool nudged = false;  // the once-per-session search nudge was given
  bool hinted = false;  // the long hint was given
  lib::Time updated;    // the last change

  bool SameFlags(const VelmoraUse& o) const {
    return on == o.on && used == o.used && nudged == o.nudged && hinted == o.hinted;
  }
};

// <home>/.tessarin/guard/velmora
std::string VelmoraUseDir(const std::string& home);
// The record's path; "" for a session id that is not 1 to 128 of A-Z a-z 0-9 - _.
std::string VelmoraUsePath(const std::string& home, const std::string& session);
// The record; all false when absent, unreadable or not JSON. A key of the wrong type
// is ignored, the others kept.
VelmoraUse LoadVelmoraUse(const std::string& home, const std::string& session);
// Applies change to the record and, when a flag changed, stamps it with now and
// replaces the file (0600 in a 0700 directory, through a temporary file). Flags are
// only ever set. Failures are not reported.
void UpdateVelmoraUse(const std::string& home, const std::string& session, const lib::Time& now,
                      const std::function<void(VelmoraUse&)>& change);
// Deletes the session's record.
void ForgetVelmoraUse(const std::string& home, const std::string& session);
// Deletes the records last changed more than 24 hours before now.
void PruneVelmoraUse(const std::string& home, const lib::Time& now);

// ---- Claude Code's prompt context ----------------------------------------------------

// What of a prompt payload the context reads.
struct PromptCall {
  std::string session;
  std::string cwd;
  std::string prompt;
};

// The additionalContext of a Claude Code prompt: the intent context, else a hint (long
// the first time, short after), or "". Marks the session on (and hinted). An internal
// failure is logged as "velmora prompt context panicked" and gives "".
std::string VelmoraPromptContext(const std::string& home, bool intent, const RepoResolver& resolver,
                                 const lib::Time& now, const PromptCall& call);
bool VelmoraApplies(const std::string& home, std::string_view prompt, const std::string& cwd, bool intent,
                    const RepoResolver& resolver, const lib::Time& now);
bool VelmoraInScope(const std::string& home, const std::string& cwd, const RepoResolver& resolver);
bool Hintable(std::string_view prompt);
bool IsChatter(std::string_view text);

// ---- tools and searches --------------------------------------------------------------

// mcp__<server with "velmora" in it>__recall or __related_context.
bool IsVelmoraTool(const std::string& tool);
// Whether this Bash or Grep call gets the session's one nudge now; when it does, the
// session is already marked nudged.
bool NudgeHistorySearch(const std::string& home, const lib::Time& now, const ToolCall& call);
// Appends the nudge's "pre" event (kinds ["velmora_nudge"], verdict "deny").
void LogVelmoraNudge(const std::string& home, const lib::Time& start, const ToolCall& call);
// Claude Code's Velmora steps after the approvals: a Velmora tool marks the session
// used; otherwise a call without verdict may get the nudge, which is then logged. The
// nudge's reason, or "" to go on with the check.
std::string VelmoraToolStep(const std::string& home, const lib::Time& start, const ToolCall& call,
                            const std::string& verdict);

bool IsHistorySearch(std::string_view command);
bool IsDocsHunt(const std::string& tool, const lib::json::Value& input, const std::string& cwd);
bool GrepHunt(const std::vector<std::string>& words, const std::string& cwd, std::string_view tool_word);
bool DocsGlob(std::string_view glob);
bool DocsTarget(const std::string& cwd, const std::string& target);
bool OtherRepo(const std::string& root, const std::string& target);
std::string CommonGitDir(const std::string& dir);
std::string RealPath(const std::string& path);
bool HasChildCheckout(const std::string& dir);
bool Within(const std::string& path, const std::string& root);
bool CheckoutMarker(const std::string& dir);
std::string CheckoutRoot(const std::string& path);

// The simple commands of a command line, quotes and backslashes kept; comments,
// arithmetic and here-document bodies dropped.
std::vector<std::string> ShellSegments(std::string_view line);
// The words of one simple command, quotes removed.
std::vector<std::string> ShellWords(std::string_view segment);

}  // namespace guard
