// Constructors of the command groups that the root registers.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace cli {

std::unique_ptr<lib::cmd::Command> newVersionCmd();

}  // namespace cli
