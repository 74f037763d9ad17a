// The `config`, `env` and `init` commands: settings, the project's environment and its settings file.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace configcmd {

std::unique_ptr<lib::cmd::Command> newEnvCmd();
std::unique_ptr<lib::cmd::Command> newConfigCmd();
std::unique_ptr<lib::cmd::Command> newInitCmd();

}  // namespace configcmd
