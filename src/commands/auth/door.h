// The account commands: the `auth` group and `login`, `logout` and `whoami`, which the
// root and the group share.
#pragma once

#include "lib/cmd.h"

namespace authcmd {

void registerAuthCommands(lib::cmd::Command& root);

}  // namespace authcmd
