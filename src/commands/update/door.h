// The `update` group: the program's own releases.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace updatecmd {

std::unique_ptr<lib::cmd::Command> newUpdateCmd();

}  // namespace updatecmd
