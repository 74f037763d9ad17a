// What the full-screen interface glue gives the command line: the root's run handler and
// the hand-off error file.
#pragma once

#include "lib/cmd.h"
#include "lib/error.h"

namespace cli {

// The root's handler: words are an unknown command; none prints the root's help (the
// command index with JSON output). The full-screen interface is not built yet, so the
// bare program never opens it.
lib::Error runRoot(lib::cmd::Command& root, const lib::cmd::Args& args);

// Writes the error's JSON envelope (compact, mode 0600) to the file that
// TESSARIN_HANDOFF_ERROR names; failures are ignored.
void recordHandoffError(const lib::Error& err);

// Set while the full-screen interface is open in this process.
bool& TUIOpen();

}  // namespace cli
