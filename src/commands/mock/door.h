// The `mock` group: mock data streamed, recorded, replayed and described.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace mockcmd {

std::unique_ptr<lib::cmd::Command> newMockCmd();

}  // namespace mockcmd
