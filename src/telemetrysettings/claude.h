// Claude Code's telemetry settings as a document: the environment that makes it export
// OpenTelemetry metrics and logs to Velmora, the headers helper that authorises each
// export, and the hook that links a session to the commits it ships. Merging never
// overrides another collector, removal takes back only what telemetry put there, and
// every function works on a settings file's bytes (the caller reads and writes files).
//
// The settings go through the agents' settings layer that the guard installers use
// (guard/install.h): numbers keep their text, keys come back sorted, two-space indent,
// no HTML escaping, a final newline; two texts are the same when their values are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"

namespace telemetrysettings {

// ---- the settings layer ----------------------------------------------------------------

// The settings text as an object: empty or blank is an empty object; text that is not a
// JSON object fails with "settings are not valid JSON (fix or move the file first):
// <reason>", JSON null with "settings must be a JSON object".
lib::Result<lib::json::Value> ParseSettings(std::string_view text);
// The document's "env" object: nullptr when there is none, the error "\"env\" in
// settings is not an object" when it is something else.
lib::Result<lib::json::Value*> EnvOf(lib::json::Value& document);
lib::Result<std::string> EncodeSettings(const lib::json::Value& document);
bool SameJSON(std::string_view a, std::string_view b);
// The text a value is compared by: a string's text, a number's text as written, "true"
// or "false"; null, arrays and objects give their compact JSON, which never equals a
// value telemetry needs.
std::string AsString(const lib::json::Value& v);

// ---- the telemetry environment ---------------------------------------------------------

// The 14 variables and their required values, in byte order of the names; base with
// every trailing "/" removed.
std::vector<std::pair<std::string, std::string>> Env(std::string_view base);
// The logs group: names that begin "OTEL_LOG" or "OTEL_EXPORTER_OTLP_LOGS_" (eight).
std::vector<std::pair<std::string, std::string>> LogsEnv(std::string_view base);
bool IsLogsKey(std::string_view key);
// The five content switches, always set to "0", in this order.
const std::vector<std::string>& ContentKeys();

// The executable as one word of a POSIX shell command: unchanged when every byte is one
// of [A-Za-z0-9_./+-], otherwise in single quotes ('\'' for a quote inside). Claude
// Code runs the helper and the hook through a shell, and inside double quotes "$", "`"
// and "\" would still expand.
std::string ShellQuote(std::string_view path);

// The helper command is ours: it ends with " velmora telemetry headers" (white space
// trimmed), whatever path and quoting precede it, or it is the Velmora plug-in's
// velmora-otel-headers.py script.
bool IsOurHelper(std::string_view command);

// Settings that already send telemetry elsewhere; nothing may be changed.
class ConflictError final : public lib::ErrorImpl {
 public:
  explicit ConflictError(std::vector<std::string> conflicts) : Conflicts(std::move(conflicts)) {}
  std::string Message() const override;
  std::vector<std::string> Conflicts;
};

struct MergeResult {
  std::string text;
  // "env.<NAME>" in byte order, then "otelHeadersHelper".
  std::vector<std::string> added;
  bool changed = false;
};
// The settings with the telemetry environment and the helper in place, or a
// ConflictError listing every setting that points somewhere else.
lib::Result<MergeResult> Merge(std::string_view settings, std::string_view base, std::string_view helper);

struct UnmergeResult {
  std::string text;  // the input itself when nothing was removed
  std::vector<std::string> removed;
};
// The settings without the telemetry keys that still hold exactly their required value
// and without our helper. With recorded keys, only those may go (an empty list: none).
lib::Result<UnmergeResult> Unmerge(std::string_view settings, std::string_view base,
                                   const std::optional<std::vector<std::string>>& recorded);

struct ConfiguredResult {
  bool on = false;     // every metrics variable holds its value and the helper is ours
  std::string helper;  // the present otelHeadersHelper text, "" when none
};
ConfiguredResult Configured(std::string_view settings, std::string_view base);
// Every logs variable holds its required value.
bool LogsConfigured(std::string_view settings, std::string_view base);
// Settings in one file that turn content logging on or the logs exporter off.
std::vector<std::string> Overrides(std::string_view settings);

// ---- the link hook entry ---------------------------------------------------------------

bool IsOurLinkHook(std::string_view command);
// An object group whose "hooks" array holds an object entry with our link command.
bool GroupHasOurHook(const lib::json::Value& group);

struct HookResult {
  std::string text;  // the input itself when unchanged
  bool changed = false;
};
// Our group {"matcher":"Bash","hooks":[{"type":"command","command":...,"timeout":10}]}
// first under hooks.PostToolUse, unless a group there already holds our hook. Fails with
// "\"hooks\" in settings is not an object".
lib::Result<HookResult> MergeLinkHook(std::string_view settings, std::string_view command);
// Our entries out of every PostToolUse group; groups, PostToolUse and hooks left empty
// go too. A hooks value that is not an object counts as none.
lib::Result<HookResult> UnmergeLinkHook(std::string_view settings);
bool LinkHookConfigured(std::string_view settings);

}  // namespace telemetrysettings
