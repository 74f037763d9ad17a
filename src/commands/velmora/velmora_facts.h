// tessarin velmora telemetry facts: the session-facts switches and their hook.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace velmoracmd {

std::unique_ptr<lib::cmd::Command> newFactsCmd();

}  // namespace velmoracmd
