// Programs that run text handed to them in a language of their own: a terminal
// multiplexer's commands, buffers, hooks and typed keys; awk's system() and pipes,
// sed's e, an editor's ! commands, a debugger's shell command; the start-up files a
// shell is told to read. What runs is read as the shell text it is where the text makes
// it plain, and named as unread where it does not.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace guard {

// What a program runs beyond its own words.
struct KeyRuns {
  std::string script;               // shell text that runs, one command per line
  std::vector<std::string> unseen;  // why parts of what runs cannot be read
  // Code for an interpreter (gdb's python command): (interpreter, script).
  std::vector<std::pair<std::string, std::string>> code;
};

// What the text's tmux commands left behind for the commands after them: the line typed
// into each pane but not yet entered, and the buffers whose contents the text set.
struct TypedLine {
  std::string text;
  std::size_t cursor = 0;
};
struct TmuxState {
  std::map<std::string, TypedLine, std::less<>> lines;
  std::map<std::string, std::string, std::less<>> buffers;
  std::string last_buffer;  // the buffer paste-buffer takes without -b
  bool has_last = false;
};

// The context of one call's text: what a file holds when the text wrote it (nullopt
// when the text did not write it, an empty optional inside when it wrote it with
// content the analysis does not know), and tmux's state.
struct KeysContext {
  std::function<std::optional<std::optional<std::string>>(const std::string& path)> file_text;
  std::string home;  // where tmux finds its default configuration
  TmuxState tmux;
};

// What the program of words (words[0] its name, after runner prefixes) runs of strings,
// keys and files of its own: tmux, awk, sed, vim and ex, gdb, and a shell's --rcfile.
KeyRuns ProgramRuns(const std::vector<std::string>& words, KeysContext& ctx);

// Tmux commands as a configuration file or a command string holds them.
KeyRuns TmuxTextRuns(std::string_view text, KeysContext& ctx);

// Whether the program reads commands of its own language on standard input that can
// run shell commands (gdb, ed, ex, vim -e), and what such commands run.
bool PromptReadsStdin(const std::vector<std::string>& words);
KeyRuns PromptRuns(const std::vector<std::string>& words, std::string_view text);

// What the program of an awk script, a sed script, an ex command line and a gdb command
// run (for tests and the prompt reader).
KeyRuns AwkRuns(std::string_view program);
KeyRuns SedRuns(std::string_view script);
KeyRuns ExRuns(std::string_view line);
KeyRuns GdbRuns(std::string_view line);

// The shell start-up files that the variables a command sets make a shell read
// (BASH_ENV for every bash that runs a script, ENV for an interactive sh): (variable,
// path). name is the command's program ("" for a plain assignment).
std::vector<std::pair<std::string, std::string>> StartupVariables(
    const std::vector<std::pair<std::string, std::string>>& assigned, std::string_view name);

// The full name of an abbreviated long option ("--comm" for "--command"), as getopt_long
// reads it: the word itself when it is one of names, else the one name it begins;
// nullopt when it begins none or more than one.
std::optional<std::string> LongOption(std::string_view word, std::initializer_list<std::string_view> names);

}  // namespace guard
