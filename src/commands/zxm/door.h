// The `zxm` group: the app's ZXM Schema.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace zxmcmd {

std::unique_ptr<lib::cmd::Command> newZXMCmd();

}  // namespace zxmcmd
