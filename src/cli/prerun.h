// The setup before every command and the teardown after it.
#pragma once

#include <optional>
#include <string>

#include "config/loaded.h"
#include "lib/cmd.h"
#include "lib/error.h"

namespace workspace {
struct ConfigShowInputs;
struct configShowJSON;
}  // namespace workspace

namespace cli {

// The settings loaded by the pre-run (see config::LoadedSettings).
using Settings = config::LoadedSettings;
const Settings& CurrentSettings();
// Reads the user settings file again (after the interface saved it). Call it under
// withRunnerLock: in-process runs read the settings while they hold that lock.
void reloadUserSettings();
// The report of `config show` for this run: the loaded settings, the --theme and
// --no-color flags and the working directory.
workspace::configShowJSON collectConfigShow();

lib::Error preRun(lib::cmd::Command& c, const lib::cmd::Args& args);
void postRun(lib::cmd::Command& c, const lib::cmd::Args& args);
// Runs the profiling stop hook once when it is set.
void stopProfiling();

// The receiver's old NDJSON form: `receiver --format ndjson` means its own
// --output-format ndjson with text output. Returns whether it mapped the format.
bool legacyReceiverFormat(lib::cmd::Command& c);

// The root command of the process: set by the program when it builds its command tree;
// null before (and in tests that build a tree of their own without setting it).
lib::cmd::Command* RootCommand();
void SetRootCommand(lib::cmd::Command* root);

}  // namespace cli
