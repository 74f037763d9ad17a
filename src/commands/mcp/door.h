// The `mcp` group: the MCP tool server (`mcp serve`) and its document (`mcp`).
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace mcpcmd {

std::unique_ptr<lib::cmd::Command> newMCPCmd();

}  // namespace mcpcmd
