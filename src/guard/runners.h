// Runners that read code from files or settings rather than from their command line:
// build and task runners' project files (a makefile, CMakeLists.txt, build.ninja, a
// justfile, build.gradle, ...), a package manager's script shell, an interpreter's
// preloads and start-up modules, git's templates and the hook managers' files, and the
// variables that make programs load code (NODE_OPTIONS, LD_PRELOAD, PERL5OPT, ...).
//
// The shell analysis asks, for each command, what such a runner would read among the
// files the same text wrote (their content when the text makes it plain) and what the
// settings in effect load; the answer is code to read like an inline script, code of an
// interpreter, or code that runs unread (asked about). Files the text did not write are
// the project's own and never looked at: ordinary builds stay silent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

// What the text made on disk, as the shell analysis records it: files written (with
// their content when plain), and the names it linked or copied.
struct MadeFiles {
  const std::map<std::string, std::optional<std::string>, std::less<>>& written;
  const std::map<std::string, std::string, std::less<>>& links;
  const std::map<std::string, std::string, std::less<>>& copies;
  std::size_t writes;  // how many writes the text made so far
};

// Variables and runner settings in effect for a command: those the text exported or
// set earlier (npm config set, git config init.templateDir are recorded under the
// variable names the runners read them from), then those given to the command.
using RunnerEnv = std::map<std::string, std::string, std::less<>>;

struct RunnerCode {
  std::vector<std::string> shell;  // shell text that runs, read like an inline script
  struct Script {
    std::string via, text;  // an interpreter's code that runs
  };
  std::vector<Script> scripts;
  struct Hidden {
    std::string why, text;  // code that runs unread, and what is known of it
  };
  std::vector<Hidden> unread;
  bool whole = false;  // the command was read whole this way (make's makefiles)
};

// Whether a variable makes a runner load code (NODE_OPTIONS, LD_PRELOAD, PYTHONSTARTUP,
// PERL5OPT, MAKEFLAGS, npm_config_script_shell, GIT_TEMPLATE_DIR, ...).
bool LoaderSetting(std::string_view name);

// What the command words (runner prefixes removed) read as code among the files the
// text made and the settings in effect, run in dir. seen holds what earlier commands
// of the same text already read, each key beginning with the file's path and a NUL;
// what is in it is not read again (the caller removes a file's keys when the text
// writes it again).
RunnerCode RunnerReads(const std::vector<std::string>& words, const RunnerEnv& env, const MadeFiles& made,
                       const std::string& dir, std::set<std::string, std::less<>>& seen);

// The settings a command stores for later runs of a runner (npm config set
// script-shell, git config init.templateDir), into settings under the variable name.
void RecordRunnerSettings(const std::vector<std::string>& words, RunnerEnv& settings);

// A makefile's commands: its recipes (tab lines, "target: ; recipe", continued lines)
// as a shell script with make's "$$" made "$", and why parts of it run unread (make
// functions that run or make code, a SHELL of its own, included files, a changed
// recipe prefix).
struct MakeCode {
  std::string script;
  std::vector<std::string> unread;
  std::vector<std::string> includes;  // the names its include directives give
};
MakeCode MakefileCode(std::string_view makefile);

// Whether a CMake file holds only commands that run nothing at configure time
// (project, add_executable, set, target_* and the like); with tests, add_test counts
// as running code (ctest runs it).
bool CMakeInert(std::string_view text, bool tests);

// The shell text of a Go file's //go:generate lines, each run in the file's folder;
// nullopt when a line cannot be read exactly (an expansion, a quoted word with escapes,
// a -command alias).
std::optional<std::string> GoGenerateScript(std::string_view source, const std::string& dir);

}  // namespace guard
