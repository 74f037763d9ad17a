// Where a signed-in person's calls to the Velmora API go: the organisation and API base
// of the guard team this machine joined, else the sign-in's organisation on the default
// Velmora host. Shared by the feedback and experiment commands.
#pragma once

#include <stop_token>

#include "auth/manager.h"
#include "guard/team.h"
#include "lib/error.h"

namespace cli {

// The team's record when the team state loads (its API base refused with KQ-CFG-HTTPS
// unless it may carry a token: https, or plain http to loopback), else the sign-in's
// organisation with "<platform API host>/velmora"; KQ-AUTH-001 "Couldn't tell which
// organization you belong to." when neither is known.
lib::Result<guard::TeamConfig> velmoraTarget(std::stop_token stop, auth::TokenManager& m);

}  // namespace cli
