// The platform commands: `usage`, `feedback`, and the organisation, project and API-key
// groups (added together, every runnable command in them supporting JSON).
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace platformcmd {

std::unique_ptr<lib::cmd::Command> newUsageCmd();
std::unique_ptr<lib::cmd::Command> newFeedbackCmd();
void addPlatformCommands(lib::cmd::Command& root);

}  // namespace platformcmd
