// The guard's team commands (team join, leave, status, decisions), guard sync, guard
// status, their printed shapes, and what the hook command does after every hook
// (maybeBackgroundSync).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/deviceflow.h"
#include "guard/hosts.h"
#include "guard/team.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/writer.h"
#include "ui/blocks.h"

namespace guardcmd {

std::unique_ptr<lib::cmd::Command> newGuardStatusCmd();
std::unique_ptr<lib::cmd::Command> newGuardTeamCmd();
std::unique_ptr<lib::cmd::Command> newGuardSyncCmd();

// ---- after every hook --------------------------------------------------------------

// The automatic update check, then, at most once in 15 minutes and only in a team, a
// detached `guard sync --quiet`. The last-sync mark is saved before the child starts,
// so concurrent hooks start no second one. Never fails and never waits.
void maybeBackgroundSync(const std::string& home);
// The real start of the sync child; until then it does nothing, because the child is
// this executable run again, and a test binary run again would run its tests. Only the
// program's entry calls this.
void EnableBackgroundSync();

// The outside effects of the team commands; tests replace them.
struct guardTeamSeams {
  std::function<bool()> human_at_terminal;
  // The signed-in user (the organisation for a join without --org).
  std::function<lib::Result<auth::UserInfo>(std::stop_token)> user_info;
  // The automatic update check that runs after every hook.
  std::function<void()> auto_update;
  // Starts `<exe> guard sync --quiet` detached; an error when it could not start.
  std::function<lib::Error()> start_sync;
  std::function<lib::Time()> now;
};
guardTeamSeams& guardTeamEffects();

// ---- team --------------------------------------------------------------------------

// The platform API host's https origin followed by "/velmora".
std::string defaultVelmoraAPI();
lib::Result<std::string> joinTeam(std::stop_token stop, const std::string& home, const std::string& org,
                                  const std::string& api);
lib::Error leaveTeam(lib::Writer& w);
lib::Error shareDecisions(lib::Writer& w, bool on);

lib::json::Value buildGuardTeamStatusJSON(bool in_team, const guard::TeamConfig& t);
std::vector<ui::Block> teamLinkDoc(bool in_team, const guard::TeamConfig& t);
lib::Error writeTeamLink(lib::Writer& w, bool in_team, const guard::TeamConfig& t);

// ---- status ------------------------------------------------------------------------

struct hostStatusJSON {
  std::string host, name;
  bool installed = false;
  std::vector<std::string> locations;
  std::string enforcement;  // none, partial, enforces
  bool intent = false;
  std::vector<guard::RuleSupport> rules;
  std::vector<std::string> gaps;
};

struct guardStatusJSON {
  bool signed_in = false;
  std::string credentials_from, email, user_id, account_org;
  bool in_team = false;
  std::string org;
  std::int64_t policy_version = 0;
  std::string last_success, last_attempt, last_error;
  bool needs_login = false;
  std::int64_t pending_counts = 0;
  std::vector<hostStatusJSON> hosts;
};

lib::json::Value ToJSON(const hostStatusJSON& h);
lib::json::Value ToJSON(const guardStatusJSON& s);

// The signed-in user (none when unknown), whether the session is active, where the
// sign-in was loaded from, and an error when the store cannot be read. Local only.
struct localIdentityResult {
  std::optional<auth::UserInfo> user;
  bool active = false;
  std::string source;
  lib::Error error;
};
using identityFunc = std::function<localIdentityResult()>;
localIdentityResult localIdentity();

guardStatusJSON buildGuardStatus(const std::string& home, const lib::Time& now, const identityFunc& identity);
std::vector<hostStatusJSON> buildHostStatus(const std::string& home, const std::string& cwd);
std::vector<std::string> hookBinaryGaps(const std::vector<std::string>& locations);
lib::Error writeGuardStatus(lib::Writer& w, const lib::Time& now, const guardStatusJSON& s);
std::vector<ui::Block> guardStatusDoc(const lib::Time& now, const guardStatusJSON& s);
std::vector<ui::Block> teamStatusDoc(const lib::Time& now, const guardStatusJSON& s);
std::vector<ui::Block> hostStatusDoc(const guardStatusJSON& s);
std::string agoString(std::chrono::nanoseconds elapsed);

// Machine-wide agent settings files that guard status reads.
struct machineFiles {
  std::string cursor_hooks = "/etc/cursor/hooks.json";
  std::string factory_settings = "/etc/factory/settings.json";
};
machineFiles& guardStatusMachineFiles();

}  // namespace guardcmd
