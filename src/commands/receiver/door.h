// The `receiver` command: the local endpoint for exports from the app.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace receivercmd {

std::unique_ptr<lib::cmd::Command> newReceiverCmd();

}  // namespace receivercmd
