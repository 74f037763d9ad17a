#include "account/velmora_target.h"

#include <string>

#include "auth/auth_errors.h"
#include "config/config.h"
#include "config/paths.h"
#include "httpc/httpc.h"
#include "lib/coded.h"

namespace account {

lib::Result<guard::TeamConfig> velmoraTarget(std::stop_token stop, auth::TokenManager& m, bool check_team_base) {
  if (auto home = config::homeDir()) {
    if (auto team = guard::LoadTeam(*home)) {
      // The id is sent as X-Org-ID: a damaged team file is named, and nothing is sent.
      if (!httpc::HeaderSafe(team->Org)) {
        return lib::Fail(lib::Err(guard::TeamPath(*home) + ": the organization id holds a control character"));
      }
      // The token goes wherever the team file points: only over https (or to loopback).
      if (check_team_base) {
        if (lib::Error e = auth::requireSecureBase(team->API, "run tessarin guard team join again with an https:// API base")) {
          return lib::Fail(e);
        }
      }
      return *team;
    }
  }
  if (auto info = m.GetUserInfo(stop); info && !info->OrgID.empty()) {
    return guard::TeamConfig{info->OrgID, std::string(config::kDefaultAPIURL) + "/velmora"};
  }
  return lib::Fail(lib::NewUserError("KQ-AUTH-001", "Couldn't tell which organization you belong to.")
                       .WithHint("run tessarin login, then retry"));
}

}  // namespace account
