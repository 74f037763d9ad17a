// The `vaela` group: Connect with Vaela in the coding agents (connect, disconnect) and
// the two programs the agents run (the hidden hook and mcp).
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace vaelacmd {

std::unique_ptr<lib::cmd::Command> newVaelaCmd();

}  // namespace vaelacmd
