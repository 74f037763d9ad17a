// Whether a person, not a coding agent, runs this command: no agent marker variable is
// set (whatever its value, "0" included, and whatever TESSARIN_AGENT says) and standard
// input is a terminal. Input from a pipe, a file or /dev/null is no person.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace guard {

// Also no person: a process whose ancestors hold a coding agent (by its program name or
// script, or by an agent marker variable in an ancestor's environment), since a
// terminal can be made for the command inside the agent's own shell (script -c,
// unbuffer, expect).
bool HumanAtTerminal();
// Why HumanAtTerminal is false, as a sentence for the person that names what was found
// (the variable, the missing terminal, the agent among the parents) and what to do
// about it; "" when a person is at the terminal.
std::string NotAPersonReason();
// The hint of a refusal to an agent: the reason, or (when the test was made elsewhere)
// where to run the command.
std::string NotAPersonHint();

// One ancestor of this process, as the person test sees it.
struct Ancestor {
  std::string name;               // the kernel's short name of the program
  std::vector<std::string> argv;  // its command line
  bool marked = false;            // an agent marker variable is set in its environment
};
// The ancestors, parent first; tests replace it.
using AncestorsFunc = std::function<std::vector<Ancestor>()>;
AncestorsFunc& AncestorLookup();
bool IsAgentProcess(const Ancestor& a);
// Whether an environment variable's name is one an agent sets in its shells: a marker,
// or one of the names the agents set beside them.
bool AgentTraceName(std::string_view name);
// The first such name this process's environment carries, "" when none; tests replace it.
using EnvTraceFunc = std::function<std::string()>;
EnvTraceFunc& EnvironmentTrace();

// The cause that every refusal to an agent carries, one value so that callers can
// recognise the refusal with Matches: "exceptions can only be granted by you, from an
// interactive terminal (not from an agent's shell)".
const lib::Error& ErrNotAPerson();

}  // namespace guard
