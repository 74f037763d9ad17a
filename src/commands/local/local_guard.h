// The agent-mode guard of the commands that edit the hosts file.
#pragma once

#include <functional>
#include <string_view>

#include "lib/error.h"

namespace localcmd {

// In agent mode, when needs_elevation answers true and this process cannot change the
// hosts file, the coded refusal "KQ-AGENT-001" titled "<what> needs root privileges,
// and agent mode never prompts." with the hint "run sudo <command>"; otherwise no
// error. An agent cannot answer a password prompt, so the command must stop instead of
// hanging. needs_elevation is asked only in agent mode.
lib::Error agentElevationGuard(std::string_view what, const std::function<bool()>& needs_elevation,
                               std::string_view command);

}  // namespace localcmd
