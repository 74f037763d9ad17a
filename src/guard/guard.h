// The guard's view of what a coding agent is about to do. A tool call (a shell
// command, a file edit or read, an MCP call) becomes a list of typed actions that the
// rules match by kind and string fields; shell commands are parsed whole and walked
// (cd between commands, runner prefixes such as sudo and env, inline scripts handed to
// sh -c or eval, here-documents fed to a shell) and each simple command goes to the
// builders that know git, gh, rm, the file tools and the program's own guard commands.
//
// Nothing here runs a command or reads a file it names; the only outside effects are
// the repository resolver's reads of a checkout and its git fallback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/finding.h"
#include "lib/json.h"

namespace guard {

// A detector hit together with where a person finds it: "characters 17–36", or for an
// MCP argument "argument to[1], characters 1–15".
struct Located {
  Finding finding;
  std::string at;
  bool operator==(const Located&) const = default;
};

// One canonical thing an agent is about to do.
struct Action {
  std::string kind;                           // "git.push", "shell.rm_recursive", ...
  std::map<std::string, std::string> fields;  // the facts rules match on
  // The findings behind a data action ("data.secret", "data.personal"), all of one
  // finding kind; empty for every other action.
  std::vector<Located> found{};

  // The field's value, or "" when absent.
  std::string Get(std::string_view key) const;
  bool operator==(const Action&) const = default;
};

// Every action kind the rest of the system names, in a fixed order: constant data, so
// that reading it builds nothing.
inline constexpr std::string_view kKnownKinds[] = {
    "git.push",        "git.discard",     "git.branch_delete", "git.stash",           "git.commit",
    "git.merge",       "git.rebase",      "git.reset",         "git.checkout",        "git.tag",
    "gh.pr_merge",     "gh.pr_create",    "gh.workflow_run",   "shell.rm_recursive",  "shell.unparsed",
    "sonar.integrate", "sonar.change_status", "guard.self",    "file.write",          "file.read",
    "mcp.call",        "data.secret",     "data.personal"};
// The same kinds as strings.
const std::vector<std::string>& KnownKinds();

// A directory's repository ("owner/name") and current branch; "" means unknown.
using RepoResolver = std::function<std::pair<std::string, std::string>(const std::string& dir)>;

// The actions of one tool call. tool is the agent's tool name ("Bash", "Edit", "Write",
// "Read", "mcp__server__tool", ...), input the tool's decoded input object, cwd the
// agent's directory (may be empty), resolver may be empty. Never fails.
std::vector<Action> Canonicalize(std::string_view tool, const lib::json::Value& input, const std::string& cwd,
                                 const RepoResolver& resolver);

// The writes of an MCP tool whose name says it writes, moves or deletes files (write_file,
// edit_file, move_file, delete...): one "file.write" per path argument, "via" "mcp".
std::vector<Action> MCPFileWrites(std::string_view tool, const lib::json::Value& input, const std::string& cwd);

// Whether an MCP tool's name says that it runs commands (execute, exec, run_command,
// shell, terminal, bash, cmd, process).
bool MCPToolRunsCommands(std::string_view tool);
// For such a tool, the shell analysis of its command-like arguments ("command", "cmd",
// "script"..., with an "args" list), the script checks of its "code", and an unread
// action for a command argument that is not text; nothing for other tools.
std::vector<Action> MCPShellActions(std::string_view tool, const lib::json::Value& input, const std::string& cwd,
                                    const RepoResolver& resolver);
// One word quoted for the shell, so that a list of words reads back as the same words.
std::string ShellQuoted(std::string_view word);
// One "shell.unparsed" action, marked unresolved, for text that runs unread.
Action UnparsedAction(std::string_view why, std::string_view text);

// The actions of a shell script run in cwd. The analysis has a time limit (2 s; tests
// change it): past it the rest of the script is unread ("shell.unparsed").
std::vector<Action> FromShell(std::string_view script, const std::string& cwd, const RepoResolver& resolver);

std::chrono::milliseconds& AnalysisTimeLimit();

// ---- paths --------------------------------------------------------------------------

// Lexically cleaned path: no "." elements, ".." resolved, no repeated or trailing "/";
// "" gives ".".
std::string CleanPath(std::string_view path);
// Whether the path is clean as it stands, so that CleanPath would give it back
// unchanged (false also for a few that it would, such as leading ".." elements).
bool IsCleanPath(std::string_view path);
// The absolute, cleaned form of path as the agent would reach it from cwd, with a
// leading "~", "$HOME" or "${HOME}" replaced by the home directory.
std::string Abs(std::string_view path, std::string_view cwd);
// The directory part of a path, cleaned ("." for a bare name).
std::string DirOf(std::string_view path);

// The home directory lookup of this package ($HOME, else the password database);
// tests replace it.
using HomeFunc = std::function<std::optional<std::string>()>;
HomeFunc& HomeLookup();

// The running executable's cleaned path, then its resolved path when that differs;
// computed once.
const std::vector<std::string>& OwnExecutablePaths();

// ---- repositories -------------------------------------------------------------------

// owner/name of a remote URL.
std::string OwnerName(std::string_view url);
// The standard resolver: the checkout's own files when they can be read, else git.
std::pair<std::string, std::string> GitRepo(const std::string& dir);
// (repo, branch) by running git in dir (without prompts or a pager, time-limited).
std::pair<std::string, std::string> ExecGitRepo(const std::string& dir);
// The checkout reader: origin's owner/name and the branch from the checkout's own files.
// It answers not ok for any layout it does not fully understand (includes, URL
// rewriting, unreadable files), and GitRepo then asks git.
struct RepoRead {
  std::string repo, branch;
  bool ok = false;
};
RepoRead ReadGitRepo(const std::string& dir);
// The git directory of the checkout at or above dir; nullopt when there is none or a
// ".git" file does not point anywhere.
std::optional<std::string> FindGitDir(const std::string& dir);
// Whether the reference (e.g. "refs/heads/main") exists loose or packed.
bool RefExists(const std::string& common_dir, const std::string& ref);
// The first non-empty url of [remote "origin"] ("" when none), or nullopt when the file
// cannot be read or leaves the answer to git.
std::optional<std::string> OriginURL(const std::string& config_path);
// A resolver that asks inner at most once per directory.
RepoResolver Cached(RepoResolver inner);
// GitRepo as a resolver for one call: each directory is resolved once, and directories
// of the same checkout share one walk up to it and one reading of its files.
RepoResolver GitResolver();
// The action with "repo" and "current_branch" filled from the resolver for dir.
Action WithRepo(Action a, const RepoResolver& resolver, const std::string& dir);

// Runs git with args (after "git"); returns its standard output, or nullopt when it
// could not start, failed or ran out of time. Tests replace it.
using GitRunFunc = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;
GitRunFunc& GitRunner();

// ---- runner prefixes ----------------------------------------------------------------

struct Unwrapped {
  std::vector<std::string> words;  // what remains (possibly nothing)
  bool home_changed = false;       // the runner changes HOME or the user
  bool dir_changed = false;        // the runner changes the working directory
  bool start_unsure = false;       // the real command may start later
  bool via_xargs = false;          // the command's last operands come from xargs
  std::string package_runner;      // a package runner (npx...) passes the operands on
  // A runner given no command (script without -c, su, unshare, sudo -s...) starts a
  // shell that runs what its standard input types.
  bool shell_on_stdin = false;
  std::string xargs_replace;  // xargs -I's replacement string, which stands for an input line
};
Unwrapped UnwrapPrefix(std::vector<std::string> argv);

// ---- builders -----------------------------------------------------------------------

std::vector<Action> FromArgvGeneral(const std::vector<std::string>& argv, const std::string& cwd);
std::vector<Action> GitActions(const std::vector<std::string>& args, const std::string& cwd);
std::vector<Action> GhActions(const std::vector<std::string>& args);
std::vector<Action> RmActions(const std::vector<std::string>& args, const std::string& cwd);
std::vector<Action> SonarActions(const std::vector<std::string>& args);
std::vector<Action> ReadActions(std::string_view via, const std::vector<std::string>& args, const std::string& cwd);
std::vector<Action> WriteTargets(const std::vector<std::string>& paths, const std::string& cwd, std::string_view via);
// "guard allow", "guard rules add"... when the words after a command's name (and the
// program's global options) are one of the program's own commands that change the
// guard's rules, hooks or team, or switch automatic updates off; nullopt otherwise.
std::optional<std::string> RuleChangingCommand(const std::vector<std::string>& argv);
// Whether a command word runs this program: named tessarin, an expansion (unknown), or
// a file (by path, or found on PATH) that holds the same program as the running one.
bool IsOwnProgram(const std::string& word, const std::string& cwd);
// For such a command of this program, a write of the guard's own directory (via
// "tessarin" and the command), which the protect-hooks rule refuses.
std::vector<Action> RuleChangingWrites(const std::vector<std::string>& argv, const std::string& cwd);
// The files that hold the program's secrets below a home: the sign-in store, its key
// seed, the Orvi app credential and the telemetry credential.
std::vector<std::string> SecretFiles(const std::string& home);
// Reads of the secret files (and the guard's session stores) that lie below path, for
// a command that reads folders whole (grep -r, scp -r, rsync, tar).
std::vector<Action> SecretReadsUnder(std::string_view via, const std::string& path);
// What a git command runs as shell text of its own accord: the values of the settings
// that name commands (-c core.sshCommand=..., diff.<x>.textconv, filter.<x>.clean, a
// "!" alias, ... and those that git config stores for later), the environment's
// GIT_SSH_COMMAND, GIT_EDITOR, EDITOR, GIT_PAGER... set for it, and the programs of
// --upload-pack and the like. unseen names what runs from where the text does not show
// (core.hooksPath, include.path, GIT_CONFIG_GLOBAL, an environment-given value).
struct GitRuns {
  std::string script;               // the strings that run, one per line
  std::vector<std::string> unseen;  // why part of it cannot be read
};
// args are the words after "git"; env the variables set for the command that
// GitEnvRuns names, with their values as the text gives them.
GitRuns GitRunStrings(const std::vector<std::string>& args, const std::map<std::string, std::string, std::less<>>& env);
bool GitEnvRuns(std::string_view name);
// The local files that sftp batch commands (put, reput, mput) send, as reads.
std::vector<Action> SftpBatchReads(std::string_view batch, const std::string& cwd);
// The builders' actions and the protected-file writes of one simple command.
std::vector<Action> FromArgv(const std::vector<std::string>& argv, const std::string& cwd);

// ---- shell helpers ------------------------------------------------------------------

bool IsShell(std::string_view name);
bool IsInterpreter(std::string_view name);
// The script of sh -c, bash -lc, eval ..., or nullopt.
std::optional<std::string> InnerScript(const std::vector<std::string>& argv);
// Whether a shell started with these arguments (after its name) reads its script from
// standard input.
bool ReadsStdin(const std::vector<std::string>& args);

// ---- protected files ----------------------------------------------------------------

// The file operands of an in-place edit by sed, perl or ruby.
std::vector<std::string> InPlaceFiles(std::string_view name, const std::vector<std::string>& args);
// The inline scripts of an interpreter's options, joined by line feeds.
std::string InlineScript(std::string_view name, const std::vector<std::string>& args);
// Extra writes of one command to the protected files (the agents' hook settings, the
// guard's own files, the program): mv's sources, rm's operands, dd's of=, ...
std::vector<Action> ProtectedArgvWrites(std::string_view name, std::span<const std::string> args,
                                        const std::string& cwd);
// Writes of the protected locations (hook settings, the guard's own files and stores,
// the program) that a text the analysis cannot read names: its path-like words made
// absolute in cwd, and the table's relative paths spelt in it.
std::vector<Action> ProtectedNamedIn(std::string_view text, const std::string& cwd);
// The files an inline script opens by a literal name (open("...")), as reads.
std::vector<Action> ScriptReads(std::string_view via, std::string_view script, const std::string& cwd);
// Protected files that an inline script names while looking like it writes files.
std::vector<Action> ScriptActions(std::string_view via, std::string_view script);
// Sets hook_settings "unchanged" on an edit tool's write that leaves the watched keys of
// an agent's shared settings file as they are.
Action MarkHookSettings(Action a, std::string_view tool, const lib::json::Value& input);

}  // namespace guard
