// The program's entry, the root command and the single exit path.
#pragma once

#include <memory>
#include <vector>

#include "lib/cmd.h"

namespace app {

// The program's tree: every command group's door called in a fixed order, with the most
// often started commands built alone. The frame it runs in is src/cli.

// Command lines of the agents' hook commands, which skip the start-up checks that could
// stop the program (they always answer).
bool isHookCommandLine(const lib::cmd::Args& args);
// Runs the program; returns the process exit code (the self-check, or Execute).
int Main(int argc, char** argv);

// Builds the command tree (once per process; for the most often started commands only
// that command, the rest added when something needs it) and runs one command line through it:
// renders a failure once and returns its exit code; 0 on success.
int Execute(const lib::cmd::Args& args);

// Builds a fresh root with every command group registered.
std::unique_ptr<lib::cmd::Command> NewRoot();
// The root that a command line needs: the whole tree, or, for a command line that names
// one of the most often started commands and asks for no help page, the root's flags and
// hooks with that command alone (its subtree exactly as in the whole tree).
std::unique_ptr<lib::cmd::Command> NewRootFor(const lib::cmd::Args& args);

}  // namespace app
