// The commands of the install road: `install`, `sync` and the `runtime` group.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace installcmd {

std::unique_ptr<lib::cmd::Command> newInstallCmd();
std::unique_ptr<lib::cmd::Command> newSyncCmd();
std::unique_ptr<lib::cmd::Command> newRuntimeCmd();

}  // namespace installcmd
