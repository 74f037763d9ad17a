// tessarin velmora ai-link: marks a tracker issue as a defect or rework of a pull request
// that a coding-agent session contributed to, with the telemetry credential.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace velmoracmd {

std::unique_ptr<lib::cmd::Command> newAILinkCmd();

}  // namespace velmoracmd
