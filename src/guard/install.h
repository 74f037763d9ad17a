// The guard's entries in the coding agents' settings: building them, merging them into
// a settings or hooks file that people also edit, recognising them again, and replacing
// the file with a dated backup.
//
// Settings files are read keeping every member and every number's text exactly as
// written (an integer above 2^53 or "1.50" comes back unchanged); only the guard's own
// entries change, in place. The guard recognises its entries by the end of the hook
// command, whatever executable path precedes it, so entries of an earlier install or of
// another copy of the program are replaced where they stood.
//
// The merges are pure functions of bytes; only ReplaceFileBackup touches the disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace guard {

// ---- shared pieces ------------------------------------------------------------------

// The executable as a word of a POSIX shell command: as it is when every byte is one of
// [A-Za-z0-9_./+-], otherwise in single quotes with each quote inside written '\''.
// The agents run hook commands through a shell, so a path holding "$", "`", ";" or a
// blank must not reach it bare.
std::string ShellWord(std::string_view path);

// The executable that a guard hook command runs, or "" when the command is no guard
// hook command (" guard hook" followed by nothing or by flags). Undoes single quoting
// ('\'' inside) and plain double quotes.
std::string HookExecutable(std::string_view command);
// Every executable that a guard hook command anywhere in the document runs, in order of
// first sight; none for text that is not JSON.
std::vector<std::string> HookExecutables(std::string_view settings);

// Whether the agent's tool matcher covers the tool: "" and "*" cover every tool;
// otherwise the matcher is an RE2 pattern anchored at both ends (one that does not
// compile covers nothing).
bool MatcherCovers(std::string_view matcher, std::string_view tool);

// The list with each own entry replaced (the function returns the new entry and whether
// to keep it) and the desired entries standing at the first own entry, or appended at the
// end when there is none.
using ReplaceFunc = std::function<std::pair<lib::json::Value, bool>(const lib::json::Value&)>;
lib::json::Value MergeInPlace(const lib::json::Value& existing, const std::function<bool(const lib::json::Value&)>& own,
                              const ReplaceFunc& replace, const lib::json::Value& desired);

// Whether two JSON texts hold the same value, whatever the order of object members.
// Numbers compare by their text. Either text not being JSON gives false.
bool SameJSON(std::string_view a, std::string_view b);

// The settings document as written back: two-space indentation, members sorted by key
// at every level, no HTML escaping, numbers with their texts, one final newline.
lib::Result<std::string> EncodeSettings(const lib::json::Value& document);

// The result of a merge: the new text and whether it differs from the old in value.
struct Merged {
  std::string text;
  bool changed = false;
};

// The settings text as a JSON object, every number's text kept: an empty or blank text
// is an empty object; text that is not JSON, or whose top level is not an object, fails
// with "<invalid>: <reason>"; JSON null fails with null_text. Shared with the other
// installers into agents' settings (the Vaela bridge's).
lib::Result<lib::json::Value> ParseSettingsObject(std::string_view text, std::string_view invalid,
                                                  std::string_view null_text);
// The document encoded with EncodeSettings, and whether it differs in value from input.
lib::Result<Merged> FinishSettings(std::string_view input, const lib::json::Value& document);

// ---- Claude Code ---------------------------------------------------------------------

// {"hooks": {...}}: the guard's one group per event (PreToolUse, PostToolUse,
// SessionEnd, UserPromptSubmit); without intent the prompt hook ends in " --no-intent".
lib::json::Value HookSettingsIntent(std::string_view exe, bool intent);
// The settings (empty or blank: an empty object) with the guard's groups in place.
// Errors: "settings are not valid JSON (fix or move the file first): <reason>" (a top
// level that is not an object included), "settings must be a JSON object" (null),
// "\"hooks\" in settings is not an object", "hooks.<event> in settings is not a list".
lib::Result<Merged> MergeClaudeSettingsIntent(std::string_view settings, std::string_view exe, bool intent);
// The settings without the retired intent-check script's prompt hook; the input itself,
// byte for byte, when there is none.
struct Removed {
  std::string text;
  bool removed = false;
};
lib::Result<Removed> RemoveLegacyIntent(std::string_view settings);

// The trimmed guard command of a group ("" when the group is not the guard's).
std::string GuardEntryCommand(const lib::json::Value& group);
bool IsGuardEntry(const lib::json::Value& group);
// Whether some group of the event's list satisfies pred; false for text that is not a
// JSON object.
bool EventHas(std::string_view settings, std::string_view event, const std::function<bool(const lib::json::Value&)>& pred);

bool ClaudeInstalled(std::string_view settings);          // a guard PreToolUse group
bool IntentInstalled(std::string_view settings);          // a guard prompt hook without --no-intent
bool PromptCheckInstalled(std::string_view settings);     // any guard prompt hook
bool ProvenanceInstalled(std::string_view settings);      // a guard PostToolUse group that sees MCP calls
bool ReadApprovalsInstalled(std::string_view settings);   // a guard PostToolUse group that sees Read
bool GrepNudgeInstalled(std::string_view settings);       // a guard PreToolUse group that sees Grep
bool LegacyIntentInstalled(std::string_view settings);    // the retired script's prompt hook

// ---- Cursor --------------------------------------------------------------------------

std::string CursorHookCommand(std::string_view exe);
// {"version": 1, "hooks": {...}}: one entry per event; sessionStart only with
// session_start.
lib::json::Value CursorHookSettings(std::string_view exe, bool session_start);
// Errors: "hooks file is not valid JSON (fix or move the file first): <reason>", "hooks
// file must be a JSON object", "\"hooks\" in the hooks file is not an object",
// "hooks.<event> in the hooks file is not a list".
lib::Result<Merged> MergeCursorHooks(std::string_view text, std::string_view exe, bool session_start);
bool IsCursorGuardEntry(const lib::json::Value& entry);
struct CursorInstalled {
  bool guard = false;          // an entry under beforeShellExecution
  bool session_start = false;  // an entry under sessionStart
};
CursorInstalled CursorHooksInstalled(std::string_view text);

// ---- Factory Droid -------------------------------------------------------------------

std::string DroidHookCommand(std::string_view exe);
// Each event mapped to a one-group list; UserPromptSubmit only with prompt.
lib::json::Value DroidHookSettings(std::string_view exe, bool prompt);
// Errors: "hooks file is not valid JSON (fix or move the file first): <reason>", "hooks
// file must be a JSON object", "<event> in the hooks file is not a list".
lib::Result<Merged> MergeDroidHooks(std::string_view text, std::string_view exe, bool prompt);
bool IsDroidGuardCommand(const lib::json::Value& hook);
bool HoldsDroidGuard(const lib::json::Value& group);
// The group without the guard's hooks, and whether anything of it is left to keep.
std::pair<lib::json::Value, bool> WithoutDroidGuard(const lib::json::Value& group);
struct DroidInstalled {
  bool pre_tool = false;    // PreToolUse
  bool prompt = false;      // UserPromptSubmit
  bool after_read = false;  // a PostToolUse group whose matcher covers Read
};
// Reads a hooks file (events at the top) and a settings file (events under "hooks").
DroidInstalled DroidHooksInstalled(std::string_view text);

// ---- writing the file ----------------------------------------------------------------

// Settings files are hand-edited and small; anything larger is not one.
inline constexpr std::size_t kSettingsFileLimit = 4u << 20;

// Replaces the file at path with new_content. When a file is there, old_content is first
// saved beside it as "<path>.bak-YYYYMMDD-HHMMSS" (local time; "-2", "-3", ... added when
// that name is taken, so an earlier backup is never overwritten) with the file's
// permission bits, and the new file keeps those bits; a new file gets 0600 and missing
// directories 0700. The new content goes to a temporary ".settings-*.json" beside the
// file, is synced and renamed over the name; when the name is a symbolic link (a
// settings file kept in a dotfiles folder) the file it leads to is replaced that way
// and the link stays; a link to nothing is refused ("<path> is a symbolic link to
// <target>, which does not exist"). Returns the backup path, or "" when there was no file.
// Errors: "back up <path>: <reason>" and the failed step of the write; the existing file
// is untouched by any failure.
lib::Result<std::string> ReplaceFileBackup(const std::string& path, std::string_view old_content,
                                           std::string_view new_content);
// ReplaceFileBackup, told as "backed up <path> to <backup>\n" when a backup was made.
lib::Result<std::string> ReplaceFile(const std::string& path, std::string_view old_content,
                                     std::string_view new_content);

// The clock that names backups (tests replace it).
using NowFunc = std::function<lib::Time()>;
NowFunc& BackupClock();

}  // namespace guard
