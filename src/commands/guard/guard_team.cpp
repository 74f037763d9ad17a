// tessarin guard team: join an organisation's guard team, leave it, look at its state,
// and choose whether decision records are shared.
#include "commands/guard/guard_team.h"

#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_install.h"
#include "config/config.h"
#include "guard/sync.h"
#include "lib/files.h"
#include "lib/signals.h"
#include "ui/global.h"

namespace guardcmd {
using namespace cli;

namespace {

// Builds the guard team command and carries out its four subcommands. Each run function deals with
// flags and arguments, then hands over to a function that takes its inputs and writer directly,
// which is how the tests reach them. Two files under the home directory hold the shared state: the
// team link (a TeamConfig) and the organisation's rules. Joining writes the link and then syncs,
// leaving removes both files, decisions edits one setting in the link, and status only reads it.
// The commands that change state first require a person at the terminal.
constexpr const char* kLoginCmd = "TESSARIN_AGENT=0 tessarin login";

// An unset seam counts as nobody at the terminal, so the commands that ask refuse rather than go
// ahead.
bool human() {
  const auto& f = guardTeamEffects().human_at_terminal;
  return f && f();
}

// "2026-03-01 09:30" in the local time zone.
std::string LocalMinute(const lib::Time& t) {
  // Seconds are dropped and each part is padded with zeros: with TZ set to UTC,
  // 2026-03-10T09:05:00Z prints as "2026-03-10 09:05".
  lib::CivilTime c = lib::LocalTime(t.Sys()).Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// The fallback joinTeam uses when the user_info seam is empty. It takes the stop token so that the
// lookup can be cancelled along with the rest of the join.
lib::Result<auth::UserInfo> defaultUserInfo(std::stop_token stop) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  return m.GetUserInfo(stop);
}

// Values of the join flags. newGuardTeamCmd registers pointers to these strings and runJoin reads
// them after parsing.
struct JoinOptions {
  std::string org, api;
};
JoinOptions& joinOptions() {
  // Static, so the pointers held by the flags stay valid for the whole run and every caller sees
  // the same object.
  static JoinOptions o;
  return o;
}

lib::Error runJoin(lib::cmd::Command& c, const lib::cmd::Args&) {
  if (lib::Error e = rejectJSON(c)) return e;
  // joinTeam does not check for a person itself, so any new caller of it has to make this check
  // first.
  if (!human()) return humanOnlyError("team join applies your team's rules");
  auto home = config::homeDir();
  if (!home) return home.error();
  // The watcher must stay in scope until joinTeam returns, because its token is passed to both the
  // user lookup and the first sync.
  lib::InterruptWatcher watch;
  auto summary = joinTeam(watch.Token(), *home, joinOptions().org, joinOptions().api);
  if (!summary) return summary.error();
  return ui::emit(c.OutOrStdout(), {ui::Outcome{ui::Level::OK, guard::UpperFirst(*summary), ""}});
}

lib::Error runLeave(lib::cmd::Command& c, const lib::cmd::Args&) {
  if (lib::Error e = rejectJSON(c)) return e;
  // The check for a person is made inside leaveTeam, before it touches any file.
  return leaveTeam(c.OutOrStdout());
}

// The one subcommand here that accepts JSON output and does not ask for a person, since it changes
// nothing.
lib::Error runTeamStatus(lib::cmd::Command& c, const lib::cmd::Args&) {
  auto home = config::homeDir();
  if (!home) return home.error();
  auto team = guard::LoadTeam(*home);
  // Without a team link the printers still get a valid, default TeamConfig; the separate flag
  // tells them to ignore its contents.
  guard::TeamConfig t = team.value_or(guard::TeamConfig{});
  if (Opts().format == "json") {
    lib::json::Value v = buildGuardTeamStatusJSON(team.has_value(), t);
    // The current UI prints the JSON when there is one. Otherwise it is written directly, with the
    // final newline added by hand.
    if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    return c.OutOrStdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
  }
  return writeTeamLink(c.OutOrStdout(), team.has_value(), t);
}

lib::Error runDecisions(lib::cmd::Command& c, const lib::cmd::Args& args) {
  if (lib::Error e = rejectJSON(c)) return e;
  // shareDecisions checks this again. Checking here as well means that a caller who is not a
  // person gets the refusal even when the argument is also wrong.
  if (!human()) return humanOnlyError("team decisions changes what the guard shares with Velmora");
  // The size test must come first, since args[0] does not exist in an empty list. The match is
  // exact, so "On" is a usage error.
  if (args.empty() || (args[0] != "on" && args[0] != "off")) {
    UsageError u("decisions takes on or off");
    u.usageOf = &c;
    return u;
  }
  // Only "on" or "off" can get this far, so a false comparison means "off".
  return shareDecisions(c.OutOrStdout(), args[0] == "on");
}

}  // namespace

// Used when --api is empty and also shown in that flag's help text, so the two cannot drift apart.
std::string defaultVelmoraAPI() { return std::string(config::kDefaultAPIURL) + "/velmora"; }

// The order matters: find the organisation, check the base, drop foreign rules, save the link,
// then sync. An error before the link is saved leaves any earlier link as it was; an error from
// the sync leaves the new one in place.
lib::Result<std::string> joinTeam(std::stop_token stop, const std::string& home, const std::string& org_flag,
                                  const std::string& api_flag) {
  std::string org = org_flag;
  if (org.empty()) {
    const auto& lookup = guardTeamEffects().user_info;
    auto info = lookup ? lookup(stop) : defaultUserInfo(stop);
    // A failed lookup and a user without an organisation end in the same message, because neither
    // gives an organisation to join.
    if (!info || info->OrgID.empty()) {
      return lib::Fail(lib::Err("could not tell which organization you belong to; run tessarin login or pass --org"));
    }
    org = info->OrgID;
  }
  std::string api = api_flag.empty() ? defaultVelmoraAPI() : api_flag;
  // The sign-in token goes to this base on every sync: refuse it before anything is
  // written or sent.
  if (lib::Error e = guard::CheckAPIBase(api)) return lib::Fail(e);

  lib::Time now = guardTeamEffects().now().UTC();
  // Read before SaveTeam below overwrites it, since the versions and join time may have to be
  // carried over.
  auto old = guard::LoadTeam(home);
  // False on a first join too, so rules left behind without a team link are also cleared.
  bool same_org = old && old->Org == org;
  if (!same_org) {
    // The previous organisation's rules stop at once, whatever the first sync brings.
    if (lib::Error e = guard::SaveOrgRules(home, "")) return lib::Fail(e);
  }
  // Starts from defaults rather than from the old link, so even a rejoin turns decision sharing
  // off and clears the last error and sync time.
  guard::TeamConfig t;
  t.Org = org;
  t.API = api;
  t.JoinedAt = now;
  if (same_org) {
    // The rules file is kept for the same organisation, so its version numbers must be kept with
    // it. Rejoining org_1 at version 3 with version 4 rejected keeps 3 and 4; moving to org_2
    // starts at 0.
    t.PolicyVersion = old->PolicyVersion;
    t.RejectedPolicyVersion = old->RejectedPolicyVersion;
    // The original join time survives a rejoin; an old link without one gets the current time.
    if (!old->JoinedAt.IsZero()) t.JoinedAt = old->JoinedAt;
  }
  // TeamSync is given only the home directory, so the organisation and base must be on disk before
  // it runs.
  if (lib::Error e = guard::SaveTeam(home, t)) return lib::Fail(e);

  auto summary = guard::TeamSync(stop, home);
  // The link stays saved, which is why the message begins with "joined".
  if (!summary) return lib::Fail(lib::Wrap("joined, but the first sync failed: " + summary.error().Message(), summary.error()));
  return summary;
}

lib::Error leaveTeam(lib::Writer& w) {
  if (!human()) return humanOnlyError("team leave stops applying your team's rules");
  auto home = config::homeDir();
  if (!home) return home.error();
  // Rules go first: if removing the link then fails, the organisation's rules have already stopped
  // applying.
  if (lib::Error e = guard::SaveOrgRules(*home, "")) return e;
  // A link that is already gone is no error, so leaving twice, or without having joined, succeeds.
  if (::unlink(guard::TeamPath(*home).c_str()) != 0 && errno != ENOENT) {
    return lib::WrapWith("remove " + guard::TeamPath(*home), lib::Err(lib::ErrnoText(errno)));
  }
  return ui::emit(w, {ui::Outcome{ui::Level::OK, "Left the team", "your own rules still apply"}});
}

lib::Error shareDecisions(lib::Writer& w, bool on) {
  if (!human()) return humanOnlyError("team decisions changes what the guard shares with Velmora");
  auto home = config::homeDir();
  if (!home) return home.error();
  // The whole link is loaded, changed and saved back, so the fields not touched here keep their
  // values.
  auto team = guard::LoadTeam(*home);
  if (!team) return lib::Err(guard::kNotInTeam);
  // Records are uploaded only from the moment sharing is turned on: what the guard did
  // while sharing was off stays on this machine.
  if (on && !team->ShareDecisions) {
    lib::Time now = guardTeamEffects().now().UTC();
    // The mark only moves forward. Turning sharing on at 12:00, off, and on again at 15:00 moves
    // it from 12:00 to 15:00.
    if (team->DecisionsSentThrough < now) team->DecisionsSentThrough = now;
  }
  // Set after the test above, which needs the old value to tell turning on from being on already.
  team->ShareDecisions = on;
  if (lib::Error e = guard::SaveTeam(*home, *team)) return e;
  if (on) return ui::emit(w, {ui::Outcome{ui::Level::OK, "Guard decisions will be shared", "from the next sync"}});
  return ui::emit(w, {ui::Outcome{ui::Level::OK, "Guard decisions are no longer shared", ""}});
}

// Every field depends on in_team, so an old organisation name left in t does not show outside a
// team. The keys are present in both cases.
lib::json::Value buildGuardTeamStatusJSON(bool in_team, const guard::TeamConfig& t) {
  lib::json::Value o = lib::json::Value::object();
  o["in_team"] = in_team;
  o["org"] = in_team ? t.Org : "";
  o["policy_version"] = in_team ? t.PolicyVersion : 0;
  // Converted to UTC without fractions: 12:00:00.5+01:00 becomes 11:00:00Z. A zero time gives an
  // empty string.
  o["last_sync"] = in_team && !t.LastSync.IsZero() ? lib::FormatRFC3339(t.LastSync.UTC())
                                                   : std::string();
  o["last_error"] = in_team ? t.LastError : "";
  o["share_decisions"] = in_team && t.ShareDecisions;
  return o;
}

std::vector<ui::Block> teamLinkDoc(bool in_team, const guard::TeamConfig& t) {
  if (!in_team) {
    return {ui::Status{ui::Level::None, "Not in a team", ""},
            ui::TryList{"", {{"tessarin guard team join", "use your organization's rules"}}}};
  }
  std::vector<ui::Block> blocks;
  // Either a sync error or a rejected policy is enough for a warning, even while an older policy
  // is still enforced.
  ui::Level level = !t.LastError.empty() || t.RejectedPolicyVersion != 0 ? ui::Level::Warn : ui::Level::OK;
  std::string detail = t.PolicyVersion > 0 ? fmt::format("policy v{}", t.PolicyVersion) : "no policy yet";
  // A mark cleared by a sign-in reads as a sync still to come.
  detail += " · last sync " + (t.LastSync.IsZero() ? std::string("pending") : LocalMinute(t.LastSync));
  blocks.push_back(ui::Status{level, "In team " + t.Org, detail});
  ui::Section s;
  if (t.RejectedPolicyVersion != 0) {
    // With version 6 in force and 7 rejected, the row reads "v7 is rejected (this CLI cannot load
    // it); still enforcing v6".
    std::string still = t.PolicyVersion > 0 ? fmt::format("still enforcing v{}", t.PolicyVersion)
                                            : std::string("no team policy is enforced yet");
    s.rows.push_back({.label = "Newest policy",
                      .value = fmt::format("v{} is rejected (this CLI cannot load it); {}", t.RejectedPolicyVersion, still),
                      .mark = ui::Level::Warn,
                      .has_mark = true});
  }
  if (!t.LastError.empty()) {
    s.rows.push_back({.label = "Last error", .value = t.LastError, .mark = ui::Level::Warn, .has_mark = true});
  }
  if (t.ShareDecisions) {
    s.rows.push_back(
        {.label = "Decisions", .value = "shared with Velmora", .note = "· tessarin guard team decisions off to stop"});
  }
  // A healthy link that shares no decisions has no rows, and then no empty section is added.
  if (!s.rows.empty()) blocks.push_back(s);
  if (t.NeedsLogin()) blocks.push_back(ui::TryList{"Fix", {{kLoginCmd, "then tessarin guard status"}}});
  return blocks;
}

lib::Error writeTeamLink(lib::Writer& w, bool in_team, const guard::TeamConfig& t) {
  return ui::emit(w, teamLinkDoc(in_team, t));
}

std::unique_ptr<lib::cmd::Command> newGuardTeamCmd() {
  auto g = std::make_unique<lib::cmd::Command>("team", "Use your organization's guard rules");
  g->long_help =
      "Applies your organization's rules from Velmora on this machine, ahead of\n"
      "your own, and shares day totals of which rules fired with your team. Never a\n"
      "command, a file path or a prompt. Use tessarin guard team join to start,\n"
      "tessarin guard team status to check, and tessarin guard team leave to stop.\n"
      "\n"
      "Only you can run join, leave and decisions, at a terminal; a coding agent reads\n"
      "the same state through tessarin guard status.";
  g->example =
      "  # Start using your organization's rules\n  tessarin guard team join\n\n"
      "  # Check the team and last sync\n  tessarin guard team status";

  auto join = std::make_unique<lib::cmd::Command>("join", "Enforce your organization's agent rules here");
  join->long_help =
      "Fetches your organization's rules from Velmora and enforces them ahead of\n"
      "your own, then runs a first sync. Day totals of which rule fired (stopped,\n"
      "asked, let through) are shared with your team, never a command, a file path or a\n"
      "prompt. Only you can run it, at a terminal.\n"
      "\n"
      "Needs: you are signed in (tessarin login) and network access. The\n"
      "organization comes from your sign-in unless you pass --org.";
  join->example =
      "  # Join the team for your organization\n  tessarin guard team join\n\n"
      "  # Join a specific organization\n  tessarin guard team join --org org_acme_xyz";
  // Parsing writes straight into the static JoinOptions that runJoin reads.
  join->LocalFlagsOwn().String(&joinOptions().org, "org", "", "", "Organization ID (default: the org from your sign-in)");
  join->LocalFlagsOwn()
      .String(&joinOptions().api, "api", "", "", "Velmora API base URL (default: " + defaultVelmoraAPI() + ")")
      .hidden = true;
  join->run = runJoin;

  auto leave = std::make_unique<lib::cmd::Command>("leave", "Stop using your organization's rules here");
  leave->long_help =
      "Removes your organization's rules and the team link from this machine. Your\n"
      "own rules keep applying. Only you can run it, at a terminal. Needs no network.";
  leave->example = "  # Leave the team\n  tessarin guard team leave";
  leave->run = runLeave;

  auto status = std::make_unique<lib::cmd::Command>("status", "Show your guard team and last sync");
  status->long_help =
      "Shows the organization this machine takes rules from, the policy version,\n"
      "when it last synced, and the last sync error if there was one. Says \"not in a\n"
      "team\" when you have not joined. With --json it prints the same as an object.\n"
      "Reads local state only.";
  status->example = "  # Show the team and last sync\n  tessarin guard team status";
  status->run = runTeamStatus;

  auto decisions = std::make_unique<lib::cmd::Command>("decisions <on|off>", "Share each guard intervention with Velmora");
  decisions->long_help =
      "With on, team sync also uploads each time a rule fired as a Velmora decision\n"
      "record: the rule id, what it did (stopped, asked, let through by an\n"
      "exception or by your approval earlier in the session, shadow),\n"
      "the agent, the time and the agent's session id, so you can look a decision up\n"
      "later and tie your feedback to it. Never the command, a path, a prompt, the\n"
      "repository or the branch. Only you see these records. Off by default; off stops\n"
      "uploading. Only you can run it, at a terminal.";
  decisions->example =
      "  # Share guard decisions\n  tessarin guard team decisions on\n\n"
      "  # Stop sharing them\n  tessarin guard team decisions off";
  // Any number of arguments is let through so that runDecisions can answer a missing one with its
  // own usage message.
  decisions->args = lib::cmd::ArbitraryArgs();
  decisions->run = runDecisions;

  // Ownership moves to the parent here and the local pointers become empty, so set up each
  // subcommand before this point.
  g->Add(std::move(join));
  g->Add(std::move(leave));
  g->Add(std::move(status));
  g->Add(std::move(decisions));
  return g;
}

}  // namespace guardcmd
