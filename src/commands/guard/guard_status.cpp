// tessarin guard status: who is signed in, the team policy and its sync health, what
// waits to be reported, and for each agent whether the guard's hooks are installed,
// where, and how much of the rules in force here that agent lets the guard hold. Local
// state only: no network and no token refresh.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <set>

#include "auth/manager.h"
#include "cli/options.h"
#include "commands/guard/guard_home.h"
#include "commands/guard/guard_team.h"
#include "guard/counts.h"
#include "guard/install.h"
#include "guard/sync.h"
#include "lib/files.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "platform/platform_scope.h"
#include "proc/proc.h"
#include "ui/global.h"

namespace guardcmd {
using namespace cli;

namespace {

// 4 << 20 is 4,194,304 bytes, the limit passed when reading an agent's settings file.
constexpr std::size_t kSettingsFileLimit = 4u << 20;
// The assignment in front sets the variable for this one command when pasted into a shell.
constexpr const char* kLoginCommand = "TESSARIN_AGENT=0 tessarin login";
// Ends several of the Claude Code gap messages, after a colon. The Factory Droid message spells
// out its own command, since it needs --host droid.
constexpr const char* kReinstall = "run tessarin guard install --write again to fix it";

// The status holds times as UTC text, ready for the JSON; teamStatusDoc parses the last success
// back to show it in local time.
std::string Seconds(const lib::Time& t) { return lib::FormatRFC3339(t.UTC()); }

std::string LocalMinuteText(const lib::Time& t) {
  lib::CivilTime c = lib::LocalTime(t.Sys()).Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// A failed read becomes nullopt and the callers move on to the next path. Many candidate paths
// will not exist on a given machine, so a missing file must not end the scan.
std::optional<std::string> ReadSettingsText(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kSettingsFileLimit);
  if (f.error) return std::nullopt;
  return std::move(f.text);
}

// Keeps the order in which paths were found. Duplicates arise when the working directory is the
// home directory: the user file and the project file are then the same path.
void AddOnce(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

lib::json::Value StringArray(const std::vector<std::string>& v) {
  lib::json::Value a = lib::json::Value::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

// An empty result means the directory is unknown, and buildHostStatus then looks at no project
// files.
std::string CurrentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Takes the time once and uses it both for collecting the status and for the ages in the document,
// so the two cannot drift apart. buildGuardStatus leaves hosts empty, so they are filled in before
// either form of output is made.
lib::Error runGuardStatus(lib::cmd::Command& c, const lib::cmd::Args&) {
  auto home = config::homeDir();
  if (!home) return home.error();
  lib::Time now = guardTeamEffects().now();
  guardStatusJSON s = buildGuardStatus(*home, now, localIdentity);
  s.hosts = buildHostStatus(*home, CurrentDir());
  if (Opts().format == "json") {
    lib::json::Value v = ToJSON(s);
    if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    return c.OutOrStdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
  }
  return writeGuardStatus(c.OutOrStdout(), now, s);
}

}  // namespace

// The one instance lives as long as the process and is returned by reference, so a change made
// through it affects the next buildHostStatus.
machineFiles& guardStatusMachineFiles() {
  static machineFiles f;
  return f;
}

// Reads the locally held identity and carries any error along instead of failing. It is passed to
// buildGuardStatus as a function, so that function can also run with another source of identity.
localIdentityResult localIdentity() {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auth::TokenManager::Identity id = m.LocalIdentity();
  return {id.user, id.active, id.status.Source, id.error};
}

// "intent" is left out when false, while the other keys are written even if their lists are empty.
// The rules listed are those the agent cannot fully hold, not all rules in force.
lib::json::Value ToJSON(const hostStatusJSON& h) {
  lib::json::Value o = lib::json::Value::object();
  o["host"] = h.host;
  o["name"] = h.name;
  o["installed"] = h.installed;
  o["locations"] = StringArray(h.locations);
  o["enforcement"] = h.enforcement;
  if (h.intent) o["intent"] = true;
  lib::json::Value rules = lib::json::Value::array();
  for (const auto& r : h.rules) rules.push_back(guard::ToJSON(r));
  o["rules_not_fully_enforced"] = std::move(rules);
  o["gaps"] = StringArray(h.gaps);
  return o;
}

// Unknown text fields and a policy version of 0 are omitted, so a reader must treat those keys as
// optional. The booleans, the pending count and "hosts" are written in every case.
lib::json::Value ToJSON(const guardStatusJSON& s) {
  lib::json::Value o = lib::json::Value::object();
  o["signed_in"] = s.signed_in;
  if (!s.credentials_from.empty()) o["credentials_from"] = s.credentials_from;
  if (!s.email.empty()) o["email"] = s.email;
  if (!s.user_id.empty()) o["user_id"] = s.user_id;
  if (!s.account_org.empty()) o["account_org"] = s.account_org;
  o["in_team"] = s.in_team;
  if (!s.org.empty()) o["org"] = s.org;
  if (s.policy_version != 0) o["policy_version"] = s.policy_version;
  if (!s.last_success.empty()) o["last_successful_sync"] = s.last_success;
  if (!s.last_attempt.empty()) o["last_sync_attempt"] = s.last_attempt;
  if (!s.last_error.empty()) o["last_error"] = s.last_error;
  o["needs_login"] = s.needs_login;
  o["pending_counts"] = s.pending_counts;
  lib::json::Value hosts = lib::json::Value::array();
  for (const auto& h : s.hosts) hosts.push_back(ToJSON(h));
  o["hosts"] = std::move(hosts);
  return o;
}

// Gathers sign-in first and team state second, since needs_login depends on both. An empty
// identity function, an error or an inactive login all leave signed_in at its default with no
// account fields. Without a stored team the function returns early and the team fields keep their
// defaults.
guardStatusJSON buildGuardStatus(const std::string& home, const lib::Time& now, const identityFunc& identity) {
  guardStatusJSON s;
  localIdentityResult id = identity ? identity() : localIdentityResult{};
  if (!id.error && id.active) {
    s.signed_in = true;
    s.credentials_from = id.source;
    // A login can be active without user details; teamStatusDoc then shows "(none)" or whatever
    // else is known.
    if (id.user) {
      s.email = id.user->Email;
      s.user_id = id.user->ID;
      s.account_org = id.user->OrgID;
    }
  }
  auto team = guard::LoadTeam(home);
  if (!team) return s;
  s.in_team = true;
  s.org = team->Org;
  s.policy_version = team->PolicyVersion;
  s.last_error = team->LastError;
  // A member without a login needs one even if the stored team state does not ask for it.
  s.needs_login = !s.signed_in || team->NeedsLogin();
  lib::Time success = team->LastSuccess;
  // With neither a success nor an error on record, the last sync time stands in for the success.
  // With an error on record it stays zero, and the document says the team has never synced
  // successfully.
  if (success.IsZero() && team->LastError.empty()) success = team->LastSync;
  if (!success.IsZero()) s.last_success = Seconds(success);
  if (!team->LastSync.IsZero()) s.last_attempt = Seconds(team->LastSync);
  // Pending counts start at the last success, because earlier firings are taken as reported. With
  // no success the start comes from UploadSince. If the events cannot be read, the count stays as
  // it was.
  lib::Time from = success.IsZero() ? guard::UploadSince(now, *team) : success;
  if (auto events = guard::ReadCountEvents(home, from)) {
    for (const guard::DayCount& row : guard::DayTotals(*events, false)) {
      // Remembered answers are left out of the sum: rows of 3 and 1 plus a "remembered" row of 2
      // give 4 pending.
      if (row.outcome != "remembered") s.pending_counts += row.n;
    }
  }
  return s;
}

// Reads each settings file again and checks the programs its hooks run, adding one sentence for a
// program that is missing or sits at a versioned path. A file that cannot be read adds nothing.
std::vector<std::string> hookBinaryGaps(const std::vector<std::string>& locations) {
  std::set<std::string> looked;
  std::vector<std::string> gaps;
  for (const std::string& loc : locations) {
    auto text = ReadSettingsText(loc);
    if (!text) continue;
    for (const std::string& exe : guard::HookExecutables(*text)) {
      // insert reports false for a path seen before, so a program named in several files yields at
      // most one message.
      if (!looked.insert(exe).second) continue;
      struct stat st {};
      // stat follows symbolic links, so a link whose target has gone is reported too, even though
      // the link itself remains.
      if (::stat(exe.c_str(), &st) != 0) {
        gaps.push_back("the hook runs " + exe + ", which no longer exists, so nothing is checked: run tessarin guard "
                       "install --write again");
      } else if (proc::VersionedInstallPath(exe)) {
        // The program still works today; the message warns that the hook will break once an
        // upgrade removes that directory.
        gaps.push_back("the hook runs " + exe + ", a versioned path the next upgrade removes: run tessarin guard "
                       "install --write again");
      }
    }
  }
  return gaps;
}

// For each known agent, scans the settings files that may hold its hooks, collects where the guard
// was found, and derives enforcement and gaps from that. The rules are loaded once and shared by
// all agents. Files that cannot be read are skipped, so the result has one entry per agent
// whatever is on disk.
std::vector<hostStatusJSON> buildHostStatus(const std::string& home, const std::string& cwd) {
  std::string root = cwd.empty() ? "" : repoRootOf(cwd);
  std::vector<guard::Rule> rules;
  if (auto config = guard::Load(home, root)) rules = std::move(config->rules);
  std::vector<std::string> projects;
  if (!cwd.empty()) {
    projects.push_back(cwd);
    // Both directories are searched when the command runs below the repository root: in /r/a with
    // root /r the list is /r/a, /r. At the root itself the second entry is dropped, so no file is
    // read twice for it.
    if (!root.empty() && root != cwd) projects.push_back(root);
  }
  const machineFiles& machine = guardStatusMachineFiles();

  std::vector<hostStatusJSON> out;
  for (const guard::HostInfo& host : guard::Hosts()) {
    hostStatusJSON h;
    h.host = host.id;
    h.name = host.name;
    std::vector<std::string> found;
    if (host.id == "claude-code") {
      std::vector<std::string> files = {home + "/.claude/settings.json"};
      for (const std::string& p : projects) {
        files.push_back(p + "/.claude/settings.json");
        files.push_back(p + "/.claude/settings.local.json");
      }
      // These flags are combined over the files, so a check found in one counts for the agent as a
      // whole, and a gap is reported only if no counted file has it.
      bool prompt = false, provenance = false, read_approvals = false, grep_nudge = false;
      for (const std::string& f : files) {
        auto text = ReadSettingsText(f);
        // A file without the guard itself is passed over entirely, so its other hooks do not set
        // the flags.
        if (!text || !guard::ClaudeInstalled(*text)) continue;
        AddOnce(h.locations, f);
        h.intent |= guard::IntentInstalled(*text);
        prompt |= guard::PromptCheckInstalled(*text);
        provenance |= guard::ProvenanceInstalled(*text);
        read_approvals |= guard::ReadApprovalsInstalled(*text);
        grep_nudge |= guard::GrepNudgeInstalled(*text);
      }
      // Missing extras are worth naming only where the guard is installed; otherwise the agent is
      // simply shown as not installed.
      if (!h.locations.empty()) {
        if (!prompt) found.push_back("prompts are not checked for secrets: run tessarin guard install --write again to add it");
        if (!provenance) {
          found.push_back(std::string("ids an MCP server returned are still asked about when sent back to it: ") + kReinstall);
        }
        if (!read_approvals) found.push_back(std::string("an approved read of a secret file is asked about again: ") + kReinstall);
        // The pointer to Velmora goes with the intent check, so its absence is a gap only when
        // that check is on.
        if (h.intent && !grep_nudge) {
          found.push_back(std::string("agents grepping docs or other repositories are not pointed at Velmora first: ") +
                          kReinstall);
        }
      }
    } else if (host.id == "cursor") {
      // Besides the user and project files, a machine-wide file can hold the hooks; its path comes
      // from guardStatusMachineFiles.
      std::vector<std::string> files = {home + "/.cursor/hooks.json", machine.cursor_hooks};
      for (const std::string& p : projects) files.push_back(p + "/.cursor/hooks.json");
      for (const std::string& f : files) {
        auto text = ReadSettingsText(f);
        if (!text) continue;
        guard::CursorInstalled m = guard::CursorHooksInstalled(*text);
        if (m.guard) AddOnce(h.locations, f);
        // Unlike the Claude Code branch, a file counts toward intent even when it lacks the guard
        // hook. The JSON can therefore carry "intent" for an agent that is not installed; the
        // document shows it for installed agents alone.
        h.intent |= m.session_start;
      }
    } else {
      // This branch takes every agent id not matched above, so a new entry in guard::Hosts() would
      // be looked up in these paths until it gets a branch of its own. With two project
      // directories the list has 3 + 2 * 4 = 11 candidates.
      std::vector<std::string> files = {home + "/.factory/hooks.json", home + "/.factory/settings.json",
                                        machine.factory_settings};
      for (const std::string& p : projects) {
        for (const char* rel : {"/.factory/hooks.json", "/.factory/hooks/hooks.json", "/.factory/settings.json",
                                "/.factory/settings.local.json"}) {
          files.push_back(p + rel);
        }
      }
      bool read_mark = false;
      for (const std::string& f : files) {
        auto text = ReadSettingsText(f);
        if (!text) continue;
        guard::DroidInstalled m = guard::DroidHooksInstalled(*text);
        // Just the pre-tool hook makes a file count as a location; the prompt and after-read hooks
        // are noted separately.
        if (m.pre_tool) AddOnce(h.locations, f);
        h.intent |= m.prompt;
        read_mark |= m.after_read;
      }
      if (!h.locations.empty() && !read_mark) {
        found.push_back(
            "an approved read of a secret file is asked about again: run tessarin guard install --host droid --write "
            "again to fix it");
      }
    }
    h.installed = !h.locations.empty();
    std::vector<std::string> binary = hookBinaryGaps(h.locations);
    // The agent's standing gaps come first, then what the settings lack, then problems with the
    // hook's program. The document and the JSON both keep this order.
    h.gaps = host.gaps;
    h.gaps.insert(h.gaps.end(), found.begin(), found.end());
    h.gaps.insert(h.gaps.end(), binary.begin(), binary.end());
    h.rules = guard::NotFullyEnforced(host, rules);
    // Not being installed wins over everything else. After that, one rule that is not fully
    // enforced is enough for "partial"; entries in gaps do not change the word.
    h.enforcement = !h.installed ? "none" : !h.rules.empty() ? "partial" : "enforces";
    out.push_back(std::move(h));
  }
  return out;
}

// Units are cut, not rounded: 119 seconds is "1m ago". Hours run up to 47, so 47 h 59 min is "47h
// ago", 48 hours is "2d ago" and 71 hours is still "2d ago". A time ahead of now gives a negative
// span and reads "just now".
std::string agoString(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  if (elapsed < minutes(1)) return "just now";
  if (elapsed < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(elapsed).count());
  if (elapsed < hours(48)) return fmt::format("{}h ago", duration_cast<hours>(elapsed).count());
  return fmt::format("{}d ago", duration_cast<hours>(elapsed).count() / 24);
}

std::vector<ui::Block> teamStatusDoc(const lib::Time& now, const guardStatusJSON& s) {
  std::vector<ui::Block> blocks;
  if (s.signed_in) {
    // The email is preferred and the user id is the fallback.
    std::string detail = lib::firstNonEmpty({s.email, s.user_id});
    if (detail.empty()) detail = "(none)";
    if (!s.account_org.empty()) detail += " · " + s.account_org;
    // This space is added in any case to separate the source, and TrimSpace below removes it when
    // no source follows. With user U, organization O and source S the text is "U · O · from S";
    // without S it is "U · O".
    detail += " ";
    if (!s.credentials_from.empty()) detail += "· from " + s.credentials_from;
    blocks.push_back(ui::Status{ui::Level::OK, "Signed in", std::string(lib::TrimSpace(detail))});
  } else {
    blocks.push_back(ui::Status{ui::Level::Warn, "Not signed in", ""});
  }
  if (s.in_team) {
    ui::Section sec;
    sec.rows.push_back({.label = "Org", .value = s.org});
    ui::Row policy{.label = "Policy", .value = fmt::format("v{}", s.policy_version)};
    // An empty time gets a warning mark. A time that does not parse leaves the policy row without
    // a note, and the version is still shown.
    if (s.last_success.empty()) {
      policy.note = "· never synced successfully";
      policy.mark = ui::Level::Warn;
      policy.has_mark = true;
    } else if (auto t = lib::ParseRFC3339(s.last_success)) {
      policy.note = "· last successful sync " + LocalMinuteText(*t) + " (" + agoString(now.Sub(*t)) + ")";
    }
    sec.rows.push_back(policy);
    if (!s.last_error.empty()) {
      sec.rows.push_back({.label = "Last error", .value = s.last_error, .mark = ui::Level::Warn, .has_mark = true});
    }
    sec.rows.push_back({.label = "Pending", .value = fmt::format("{} rule firing(s) not yet reported", s.pending_counts)});
    blocks.push_back(sec);
    if (s.needs_login) blocks.push_back(ui::TryList{"Fix", {{kLoginCommand, "in Claude Code, prefix it with !"}}});
  } else {
    blocks.push_back(ui::Section{
        .rows = {{.label = "Team", .value = "not in a team", .note = "· only your own rules apply"}}});
    // The steps are in the order to run them: the login comes before joining, and drops out for
    // someone already signed in.
    ui::TryList next;
    if (!s.signed_in) next.items.push_back({kLoginCommand, ""});
    next.items.push_back({"tessarin guard team join", "use your organization's rules"});
    blocks.push_back(next);
  }
  return blocks;
}

std::vector<ui::Block> hostStatusDoc(const guardStatusJSON& s) {
  ui::Section sec{.title = "Agents"};
  for (const hostStatusJSON& h : s.hosts) {
    if (!h.installed) {
      // An agent that is not installed gets one row with the command to install it; the continue
      // skips the detail rows.
      sec.rows.push_back({.label = h.host,
                          .value = "not installed",
                          .note = "· tessarin guard install --host " + h.host,
                          .mark = ui::Level::None,
                          .has_mark = true});
      continue;
    }
    // The rows after this one have no label, so they read as details of this agent: files, then
    // rules, then gaps. The OK mark requires exactly "enforces", which ties this test to the word
    // chosen in buildHostStatus.
    sec.rows.push_back({.label = h.host,
                        .value = h.enforcement,
                        .note = h.intent ? "· intent check on" : "",
                        .mark = h.enforcement == "enforces" ? ui::Level::OK : ui::Level::Warn,
                        .has_mark = true});
    for (const std::string& loc : h.locations) sec.rows.push_back({.value = loc, .path = true});
    for (const auto& r : h.rules) sec.rows.push_back({.value = r.level + " " + r.rule + " — " + r.why});
    // The prefix "not seen " is added for display; the JSON carries the gap text without it.
    for (const std::string& g : h.gaps) sec.rows.push_back({.value = "not seen " + g});
  }
  return {sec};
}

std::vector<ui::Block> guardStatusDoc(const lib::Time& now, const guardStatusJSON& s) {
  std::vector<ui::Block> blocks = teamStatusDoc(now, s);
  // Without host entries the "Agents" section is left out, so a status from buildGuardStatus alone
  // still renders as a team summary.
  if (!s.hosts.empty()) {
    for (ui::Block& b : hostStatusDoc(s)) blocks.push_back(std::move(b));
  }
  return blocks;
}

lib::Error writeGuardStatus(lib::Writer& w, const lib::Time& now, const guardStatusJSON& s) {
  return ui::emit(w, guardStatusDoc(now, s));
}

std::unique_ptr<lib::cmd::Command> newGuardStatusCmd() {
  auto c = std::make_unique<lib::cmd::Command>("status", "Show sign-in, team policy and sync health for the guard");
  c->long_help =
      "Shows what the guard runs with on this machine: who is signed in, the\n"
      "organization whose rules it enforces, the team policy version and when it last\n"
      "synced successfully, the last sync error, and how many rule firings are waiting\n"
      "to be reported. Then, for each agent (Claude Code, Cursor, Factory Droid), whether the guard is\n"
      "installed and how much of the rules in force here it can hold: \"enforces\",\n"
      "or \"partial\" with the rules that are stop-only (an ask becomes a stop) or\n"
      "advisory (never checked in that agent). Use it when team rules look out of date or Velmora shows no\n"
      "agent activity. With --json it prints the same as an object.\n"
      "\n"
      "Reads local state only: no network and no token refresh.";
  c->example =
      "  # Is the guard signed in and in sync?\n  tessarin guard status\n\n"
      "  # The same as JSON\n  tessarin guard status --json";
  // runGuardStatus backs this up by reading the output format itself; the sync command, by
  // contrast, rejects JSON.
  c->annotations["supports_json"] = "true";
  c->run = runGuardStatus;
  return c;
}

}  // namespace guardcmd
