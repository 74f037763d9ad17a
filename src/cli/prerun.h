// The setup before every command and the teardown after it.
#pragma once

#include "lib/cmd.h"
#include "lib/error.h"

namespace cli {

lib::Error preRun(lib::cmd::Command& c, const lib::cmd::Args& args);
void postRun(lib::cmd::Command& c, const lib::cmd::Args& args);
// Runs the profiling stop hook once when it is set.
void stopProfiling();

// The receiver's old NDJSON form: `receiver --format ndjson` means its own
// --output-format ndjson with text output. Returns whether it mapped the format.
bool legacyReceiverFormat(lib::cmd::Command& c);

}  // namespace cli
