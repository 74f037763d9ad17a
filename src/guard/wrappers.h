// Programs that run a command handed to them in a form of their own: a terminal
// multiplexer's command strings and typed keys, an expect script's spawned commands and
// sent lines, a service manager's or package tool's subcommand before the command. The
// shell analysis reads what they run as it reads the command itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.h"

namespace guard {

struct Wrapped {
  // The shell text the wrapper runs (its command strings and typed lines), when it
  // takes the command that way.
  std::optional<std::string> script;
  // Otherwise the number of words before the command (all of them: nothing runs that
  // the text shows).
  std::size_t skip = 0;
  // For a package runner, its name: the operands it passes are judged as targets.
  std::string package;
};

// What the wrapper named name (words[0] is its own word) runs, or nullopt when it is no
// such wrapper (or its subcommand runs no command).
std::optional<Wrapped> WrapperScript(std::string_view name, std::span<const std::string> words);

// The shell text an expect script runs: its spawned and exec'd commands and the lines
// it sends (a spawned shell reads them as commands).
std::string ExpectShellText(std::string_view script);

// The commands of a crontab's lines (after the five time fields or an @ schedule), one
// per line; environment lines and comments are left out.
std::string CrontabCommands(std::string_view table);


// Whether an interpreter's script calls exec, eval, compile, Function, vm.run*,
// __import__ and the like on anything but a literal: code it makes as it runs.
bool ComputesCode(std::string_view interpreter, std::string_view script);
// The code an interpreter's script runs from literals (exec("..."), eval('...')), with
// the literals' escapes decoded: read as the interpreter's code too.
std::vector<std::string> ExecutedLiterals(std::string_view interpreter, std::string_view script);

// Writes of the protected locations among the operands a package runner passes on.
std::vector<Action> ProtectedOperandWrites(std::string_view via, const std::vector<std::string>& operands,
                                           const std::string& cwd);

// For an interpreter's script: one unread part when it computes code (ComputesCode),
// with the protected locations it names.
std::vector<Action> ComputedCodeActions(std::string_view via, std::string_view script, const std::string& cwd);
// The protected writes, literal reads and computed code of an interpreter's script.
std::vector<Action> InterpreterScriptActions(std::string_view via, std::string_view script, const std::string& cwd);
// The checks of an interpreter's script applied to the code it runs from literals
// (ExecutedLiterals), nested ones in turn.
std::vector<Action> ExecutedCodeActions(std::string_view via, std::string_view script, const std::string& cwd,
                                        int depth);

// Whether a path is a shell's start-up file, which every later shell runs.
bool StartupFile(std::string_view path, std::string_view home);
// For a write of such a file: one unread part (what it adds runs later, unread).
std::vector<Action> StartupFileWrites(const std::string& path, const std::string& home);

}  // namespace guard
