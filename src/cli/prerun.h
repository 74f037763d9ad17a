// The setup before every command and the teardown after it.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "lib/cmd.h"
#include "lib/error.h"

namespace cli {

// The settings loaded by the pre-run: the project settings and path only when loading
// succeeded, the user settings and path from every load.
struct Settings {
  std::optional<config::ProjectConfig> project;
  std::string project_path;
  std::optional<config::UserConfig> user;
  std::string user_path;
  // Why a settings file that exists was not used (it could not be read or did not
  // parse), without the path; empty when it was used or is not there. The project's
  // file is named by project_ignored_path, the user's by user_path.
  std::string project_ignored, project_ignored_path;
  std::string user_ignored;
};
const Settings& CurrentSettings();
// Reads the user settings file again (after the interface saved it). Call it under
// withRunnerLock: in-process runs read the settings while they hold that lock.
void reloadUserSettings();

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
