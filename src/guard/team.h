// The guard's organisation team state (~/.tessarin/guard/team.json), as far as sign-in,
// feedback and telemetry read it.
#pragma once

#include <optional>
#include <string>

namespace guard {

struct TeamConfig {
  std::string Org;  // "org": the organisation id, sent as X-Org-ID
  std::string API;  // "api": the Velmora API base of the organisation
  std::string MinCLIVersion{};  // "min_cli_version": the lowest program version the organisation asks for
};

// The team state under home; nullopt unless the file reads as JSON with both "org" and
// "api" set.
std::optional<TeamConfig> LoadTeam(const std::string& home);

// After a sign-in: clears a recorded authentication failure of the team sync so that a
// guard stalled by an expired session syncs again on its next hook.
void ResetAfterLogin(const std::string& home);

}  // namespace guard
