// The guard's second line: what it guards of its own (the program's rule-changing
// commands, the program itself and its folder of binaries, the guard's files, the
// agents' hook settings, the sign-in store and the other secret files) stays guarded
// whatever route a command's text takes to it. Reading every route is endless, so any
// mention of these assets anywhere in a call's text (a quoted string, an assignment, a
// here-document, an arithmetic expression, an argument of any program, text written to
// a file or a buffer) stops the call, unless the analysis has read that mention as a
// plain read by a known reader or as inert data of a known program (a commit message,
// echo to the terminal, the operands of cat or grep, the program's read-only commands).
//
// Private to the guard package: the shell analysis calls it at a few points of its walk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "guard/guard.h"
#include "lib/shell/shell.h"

namespace guard {

// What a mention names. The first three are refused (the protect-hooks rule), the rest
// asked about (an unread part).
enum class AssetKind : std::uint8_t {
  RuleCommand,   // "tessarin guard allow ...", "tessarin update --rollback"...
  Binary,        // the running program, or a "bin/tessarin"
  HookSettings,  // a row of the protected-path table that belongs to an agent
  GuardFiles,    // ~/.tessarin/guard and what is in it, a project's .tessarin/guard.yaml
  ProgramFiles,  // a file in ~/.tessarin/bin (the rollback's tessarin.prev)
  Secret,        // the sign-in store, its key seed, the app and telemetry credentials
};

struct AssetMention {
  AssetKind kind;
  std::string what;  // the command ("guard allow") or the path as the text gives it
  bool operator==(const AssetMention&) const = default;
};

// Where a text is read: the home, and the directory that relative names are in ("" when
// it is not known).
struct AssetScope {
  std::string home;
  std::string dir;
};

// Appends the assets that text names (at most a handful per text; a text that names
// none costs one pass over it).
void FindAssetMentions(std::string_view text, const AssetScope& scope, std::vector<AssetMention>& out);

// The action that stops a call for a mention: a write that the protect-hooks rule
// refuses, or an unread part of text that is asked about.
Action AssetAction(const AssetMention& m, std::string_view text, const std::string& home);

// Whether the actions from index from on already hold a write of a protected location
// (the call is refused already: a mention adds nothing to it).
bool AlreadyRefused(const std::vector<Action>& actions, std::size_t from, const std::string& home);

// Which of a simple command's words (its name first, runner prefixes removed) are plain
// reads of a known reader or inert data of a known program. terminal: the command's
// standard output reaches the terminal, not a file, a pipe or a substitution.
std::vector<bool> InertWords(const std::vector<std::string>& words, bool terminal);
// Whether text fed to such a command's standard input is inert (cat or grep of a
// here-document, to the terminal).
bool InertStdin(const std::vector<std::string>& words, bool terminal);

// The text of a word as bash's quote removal leaves it, with the parameters that param
// knows expanded (all kept as written when param is empty) and command and process
// substitutions left out (they are read as commands of their own).
std::string AssetWordText(const shell::Tree& t, const shell::Node& word, const shell::ParamValue& param);

// The second line's part in one analysis of a script: which commands write to the
// terminal, what was handed to inner analyses, and the scans of the words at each point
// of the walk.
class AssetWatch {
 public:
  // How the analysis reads a word: its parameters, and the words of brace expansion.
  struct Reader {
    shell::ParamValue param;
    std::function<std::vector<std::string>(const shell::Node&)> braces;
    std::function<std::vector<std::string>(const shell::Node&)> argv;
  };

  // Before the walk of tree. captured: the script's own output goes somewhere other
  // than the terminal (its caller's output is a file, a pipe, a substitution).
  void Begin(const shell::Tree& tree, Reader reader, bool captured);
  // The statement or simple command the walk is at (for what an inner script inherits).
  void Enter(const shell::Node* call) { current_ = call; }
  // Whether the output of the command the walk is at does not reach the terminal.
  bool Captured() const;
  // A script handed to an inner analysis, which reads the mentions in it itself.
  void Handed(std::string_view script);
  // Nothing more is looked for: the call is refused already, or enough is found to ask.
  void Stop() { stopped_ = true; }
  bool Stopped() const { return stopped_; }

  // The mentions in a statement's redirections (call: its simple command, argv its
  // words, or null).
  std::vector<AssetMention> Redirects(const shell::Node& stmt, const shell::Node* call,
                                      const std::vector<std::string>& argv, const std::vector<std::string>& reads,
                                      const AssetScope& scope);
  // The mentions in a simple command's assignments.
  std::vector<AssetMention> Assigns(const shell::Node& call, const AssetScope& scope);
  // The mentions in a simple command's words, after the analysis read it: argv are its
  // words as the analysis gave them, reads the paths it read as files.
  std::vector<AssetMention> CallWords(const shell::Node& call, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& reads, const AssetScope& scope);
  // The words of other nodes: loops' values, case subjects and patterns, [[ ]] and (( )).
  std::vector<AssetMention> Other(const shell::Node& n, const AssetScope& scope);

 private:
  const shell::Tree* tree_ = nullptr;
  Reader reader_;
  bool captured_ = false;
  std::unordered_set<const shell::Node*> terminal_;
  const shell::Node* current_ = nullptr;
  std::vector<std::string> handed_;
  bool stopped_ = false;

  bool Terminal(const shell::Node* call) const;
  bool WasHanded(std::string_view text) const;
  // The forms of one word that are scanned (quotes removed, parameters expanded or not,
  // braces expanded).
  std::vector<std::string> Forms(const shell::Node& word) const;
};

// For an inline script (python, node, perl, ruby, php): one unread part when it writes,
// removes or renames a file at a path it builds from pieces (a variable, a
// concatenation, a join, a format), with the protected locations it names.
std::vector<Action> ComputedPathActions(std::string_view via, std::string_view script, const std::string& cwd);

}  // namespace guard
