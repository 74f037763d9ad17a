// The `guard` group; and the start of the background team sync, which only the program's
// entry enables (the child is this executable run again).
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace guardcmd {

std::unique_ptr<lib::cmd::Command> newGuardCmd();
void EnableBackgroundSync();

}  // namespace guardcmd
