// Where the Velmora calls made with the sign-in go: the organisation and API base of the
// guard team this machine joined, else the signed-in organisation on the default host.
// Shared by the feedback command and the telemetry commands.
#pragma once

#include <stop_token>

#include "auth/manager.h"
#include "guard/team.h"
#include "lib/error.h"

namespace account {

// The team's organisation and API base when the team state loads, else the signed-in
// user's organisation with the platform host's "/velmora" base; the coded KQ-AUTH-001
// "Couldn't tell which organization you belong to." when neither is known. With
// check_team_base a team base that may not carry the sign-in (not https, or http off
// loopback) is the coded KQ-CFG-HTTPS; callers that apply a stricter rule of their own
// before sending anything turn it off.
lib::Result<guard::TeamConfig> velmoraTarget(std::stop_token stop, auth::TokenManager& m, bool check_team_base = true);

}  // namespace account
