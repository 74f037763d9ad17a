// The guard's rules: the rule and exception records, the files they come from, the
// pattern language they are written in, and the evaluation of a tool call's actions
// against the merged list. Load and Evaluate run on every hook call: Evaluate sorts the
// rules by the call's action kinds and takes their patterns apart once per call, not
// once per action; nothing is kept between calls and no regular expression is compiled
// here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.h"
#include "lib/error.h"
#include "lib/timefmt.h"

namespace guard {

using Conditions = std::map<std::string, std::string>;

struct Rule {
  std::string id;
  std::string say;
  std::string action;  // kind globs joined by "|"
  Conditions where;
  Conditions unless;
  std::string verdict;   // "ask" or "deny"
  std::string remember;  // "", "session" or "never"
  bool shadow = false;
  bool builtin = false;                        // takes no exception and no allow-once hint
  std::function<bool(const Action&)> match{};  // an extra test of a built-in rule
};

struct Exception {
  std::string rule;
  Conditions where;
  lib::Time until;  // the zero time when missing: never applies
  std::string note;
  std::string by;
};

struct Config {
  std::vector<Rule> rules;
  std::vector<Exception> exceptions;
  std::vector<std::string> allow_values;
  // Exceptions of the repository's own file that name rules the file does not define.
  // A cloned repository must not switch off the user's or the organisation's rules for
  // itself, so these are not taken; `guard rules` says so.
  std::vector<Exception> ignored_project_exceptions;
};

// The merged policy for one check: built-in rules, then the organisation, personal and
// exceptions files under home, the default secrets rule, then the repository's
// .tessarin/guard.yaml when repo_root is not empty. Errors name the faulty file.
lib::Result<Config> Load(const std::string& home, const std::string& repo_root);
// Load with the organisation file given; with org_only, that file alone.
lib::Result<Config> LoadFrom(const std::string& home, const std::string& repo_root, const std::string& org_file,
                             bool org_only);
// One rules file's content, unchecked. Text fields keep a scalar's literal text.
lib::Result<Config> ParseRules(std::string_view text);

// The built-in rules, fresh on each call: the five that take no exception, then the
// rule that fails closed (UnreadableRule).
std::vector<Rule> Builtins(const std::string& home);
// The built-in rule that fails closed: a part of a command the analysis could not read
// ("shell.unparsed"), or a removal or write whose target it could not resolve, is asked
// about. Unlike the other built-in rules it accepts an exception.
inline constexpr std::string_view kUnreadableRule = "guard.unreadable";
Rule UnreadableRule();
// The built-in rule that refuses reads of the program's secrets (the sign-in store and
// its siblings, the key seed, the Orvi app credential, the telemetry credential), also
// through a glob that may match one or a session store.
Rule SecretReadsRule(const std::string& home);
// The sentence that the fail-closed rule's line gets for this action: what could not
// be read.
std::string UnreadableDetail(const Action& a);
// The rule that asks before a secret leaves the machine (replaceable by a user layer).
Rule DefaultSecretsRule();
// The "|"-joined patterns of the guard's session stores under home (and the system's
// idea of home when that differs).
std::string SessionStorePaths(const std::string& home);
lib::Error ValidRule(const Rule& r);
lib::Error ValidAllowValue(std::string_view value);

// ---- patterns -----------------------------------------------------------------------

// Whole-text glob over bytes: "*" any run (also "/" and empty), "?" one byte, nothing
// else special. Runs in time proportional to pattern times text at worst.
bool DeepMatch(std::string_view pattern, std::string_view text);
// Some "|"-separated alternative is "*" or DeepMatches text.
bool AnyGlob(std::string_view patterns, std::string_view text);
// Every condition holds for the action (see the rules file's documentation).
bool WhereMatches(const Conditions& conditions, const Action& a);

// ---- evaluation ---------------------------------------------------------------------

struct Match {
  Rule rule;
  Action action;
  bool excepted = false;
  std::optional<Exception> exception;
  bool remembered = false;  // set by session approvals, never by Evaluate
};

struct Decision {
  std::string verdict;  // "", "ask" or "deny"
  std::vector<Match> matches;
  std::vector<Match> shadow;
};

int VerdictStrength(std::string_view verdict);
Decision Evaluate(const Config& config, const std::vector<Action>& actions, const lib::Time& now);
// The text the agent and the person see; sorts d.matches by verdict strength.
std::string Reason(Decision& d, bool host_can_ask);
// Whether approving this ask may cover the same action for the rest of the session.
bool Remembers(const Match& m);
// "2 × label at where" for a data action.
std::string DataDetail(const Action& a);

// ---- protected files ----------------------------------------------------------------

struct ProtectedPath {
  std::string agent;
  std::string path;  // absolute when it begins with "/", else found below any directory
  bool directory = false;
  std::vector<std::string> watched;  // key paths; empty: protected as a whole
};

const std::vector<ProtectedPath>& ProtectedPaths();
Rule ProtectHooksRule(const std::string& home);
// The homes a protected-file test looks at: home, then the system's home when it differs.
std::vector<std::string> HomeList(const std::string& home);
std::optional<ProtectedPath> ProtectedHit(std::string_view path, const std::vector<std::string>& homes);
std::string ExpandHome(std::string_view path, const std::vector<std::string>& homes);
// Whether the glob names path or one of its parents (or, for a directory, anything in it).
bool GlobCovers(std::string_view glob, std::string_view path, bool directory);
// A one-component shell file-name pattern; a malformed pattern matches nothing.
bool NameMatch(std::string_view pattern, std::string_view name);
// The sentence that the protect-hooks line gets for this action.
std::string ProtectedDetail(const Action& a);
// Whether the watched keys hold the same values in both JSON texts.
bool SameKeys(std::string_view old_text, std::string_view new_text, const std::vector<std::string>& keys);
// The text after an Edit, Write or MultiEdit tool's input is applied, or nullopt.
std::optional<std::string> ApplyEdit(std::string_view text, std::string_view tool, const lib::json::Value& input);

}  // namespace guard
