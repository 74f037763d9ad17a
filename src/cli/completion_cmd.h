// tessarin completion <shell>
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace cli {

std::unique_ptr<lib::cmd::Command> newCompletionCmd();

}  // namespace cli
