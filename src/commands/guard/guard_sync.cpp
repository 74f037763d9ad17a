// tessarin guard sync, and the background sync that every guard hook may start.
#include "cli/errors.h"
#include "cli/options.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_team.h"
#include "guard/human.h"
#include "guard/sync.h"
#include "lib/signals.h"
#include "proc/proc.h"
#include "ui/blocks.h"
#include "update/auto.h"

namespace guardcmd {
using namespace cli;

namespace {

constexpr auto kBackgroundSyncInterval = std::chrono::minutes(15);

// Runs this same program again as "guard sync --quiet", detached from the caller. The error
// returned concerns starting the child; how the sync itself ends is not seen here.
lib::Error StartSyncChild() {
  auto exe = proc::ExecutableLookup()();
  if (!exe) return exe.error();
  proc::Child child;
  child.path = *exe;
  // By convention the first argument is the program's own path.
  child.args = {*exe, "guard", "sync", "--quiet"};
  proc::Detached d = proc::StartDetached(child);
  return d.error;
}

struct GuardSyncOptions {
  bool quiet = false;
};
// The flag is registered by address in newGuardSyncCmd and read in runGuardSync, so the storage
// has to outlive both calls.
GuardSyncOptions& syncOptions() {
  static GuardSyncOptions o;
  return o;
}

lib::Error runGuardSync(lib::cmd::Command& c, const lib::cmd::Args&) {
  if (lib::Error e = rejectJSON(c)) return e;
  auto home = config::homeDir();
  if (!home) return home.error();
  // Declared before the sync and kept until the function returns, so an interrupt can reach
  // TeamSync through the token.
  lib::InterruptWatcher watch;
  auto summary = guard::TeamSync(watch.Token(), *home);
  // Quiet mode returns before the result is examined, so a failed background sync neither prints
  // nor fails the command.
  if (syncOptions().quiet) return {};
  if (!summary) return summary.error();
  return ui::emit(c.OutOrStdout(), {ui::Outcome{ui::Level::OK, guard::UpperFirst(*summary), ""}});
}

}  // namespace

// Shared, replaceable hooks to the outside. start_sync does nothing by default: until
// EnableBackgroundSync is called, a due sync is marked in the team state but no process starts.
guardTeamSeams& guardTeamEffects() {
  static guardTeamSeams s{
      .human_at_terminal = guard::HumanAtTerminal,
      .user_info = nullptr,
      .auto_update = update::MaybeStartAutoUpdate,
      .start_sync = [] { return lib::Error(); },
      .now = guard::NowUTC,
  };
  return s;
}

void EnableBackgroundSync() {
  guardTeamEffects().start_sync = StartSyncChild;
}

void maybeBackgroundSync(const std::string& home) {
  guardTeamSeams& seams = guardTeamEffects();
  // Comes before the team check, so updates are also considered for users without a team.
  if (seams.auto_update) seams.auto_update();
  lib::Time now = seams.now();
  auto team = guard::LoadTeam(home);
  if (!team || !guard::SyncDue(*team, now, kBackgroundSyncInterval)) return;
  // The mark goes first: hooks of the next 15 minutes then start no second sync, also
  // when this start fails.
  team->LastSync = now.UTC();
  (void)guard::SaveTeam(home, *team);
  // The error is dropped because this function has no result to report it through.
  if (seams.start_sync) (void)seams.start_sync();
}

std::unique_ptr<lib::cmd::Command> newGuardSyncCmd() {
  auto c = std::make_unique<lib::cmd::Command>("sync", "Refresh team rules and upload day totals now");
  c->long_help =
      "Fetches your organization's current rules from Velmora and uploads the day\n"
      "totals of which rules fired, never commands, paths or prompts. The guard does\n"
      "this in the background about every 15 minutes; run it to do it now. Needs: you\n"
      "joined a team (tessarin guard team join) and network access.";
  c->example = "  # Sync now\n  tessarin guard sync";
  c->LocalFlagsOwn().Bool(&syncOptions().quiet, "quiet", "", false, "Print nothing (used by the hook)");
  c->run = runGuardSync;
  return c;
}

}  // namespace guardcmd
