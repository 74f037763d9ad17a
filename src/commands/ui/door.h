// The `ui` command (alias `tui`), which opens the full-screen interface; registering it
// also lets the bare program open the interface at a terminal. The tree also fills the
// record of what the section cards need of other groups (ui_section_services.h).
#pragma once

#include <memory>

#include "commands/ui/ui_section_services.h"
#include "lib/cmd.h"

namespace uicmd {

std::unique_ptr<lib::cmd::Command> newUICmd();

}  // namespace uicmd
