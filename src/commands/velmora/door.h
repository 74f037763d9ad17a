// The `velmora` group: this machine's connection to Velmora.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace velmoracmd {

std::unique_ptr<lib::cmd::Command> newVelmoraCmd();

}  // namespace velmoracmd
