// The `version` and `explain` commands.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace helpcmd {

std::unique_ptr<lib::cmd::Command> newVersionCmd();
std::unique_ptr<lib::cmd::Command> newExplainCmd();

}  // namespace helpcmd
