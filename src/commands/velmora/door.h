// The `velmora` group: this machine's connection to Velmora.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/cmd.h"
#include "lib/error.h"

namespace velmoracmd {

std::unique_ptr<lib::cmd::Command> newVelmoraCmd();

// velmora setup joins the guard team through the guard group's own join, which the tree
// hands over (no group reaches into another).
using SetupTeamJoin = std::function<lib::Result<std::string>(std::stop_token, const std::string& home,
                                                             const std::string& org, const std::string& api)>;
void setSetupTeamJoin(SetupTeamJoin join);

}  // namespace velmoracmd
