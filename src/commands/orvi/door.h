// The `orvi` group: the Orvi chat.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace orvicmd {

std::unique_ptr<lib::cmd::Command> newOrviCmd();

}  // namespace orvicmd
