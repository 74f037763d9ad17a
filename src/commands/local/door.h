// The `local` command: a local copy of the platform.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace localcmd {

std::unique_ptr<lib::cmd::Command> newLocalCmd();

}  // namespace localcmd
