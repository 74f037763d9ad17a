// The `ui` command (alias `tui`), which opens the full-screen interface; registering it
// also lets the bare program open the interface at a terminal.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace uicmd {

std::unique_ptr<lib::cmd::Command> newUICmd();

}  // namespace uicmd
