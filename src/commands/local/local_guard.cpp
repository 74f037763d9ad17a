/*
 * Passes three early exits before building the refusal, so the error appears only when agent mode,
 * need and inability coincide.
 */
#include "commands/local/local_guard.h"

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "local/hosts/hosts.h"

namespace localcmd {
using namespace cli;

lib::Error agentElevationGuard(std::string_view what, const std::function<bool()>& needs_elevation,
                               std::string_view command) {
  if (!agentenv::Detect().on) return {};
  // An empty function counts as no need, since calling an empty std::function would throw.
  if (!needs_elevation || !needs_elevation()) return {};
  if (hosts::CanElevateWithoutPrompting()) return {};
  return agentPromptCLIError(fmt::format("{} needs root privileges", what))
      .WithHint(fmt::format("run sudo {}", command));
}

}  // namespace localcmd
