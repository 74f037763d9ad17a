// tessarin velmora telemetry status: local files for the setup, and with a credential the
// person's own numbers as Velmora reports them. No token is ever shown.
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "cli/options.h"
#include "commands/velmora/telemetry.h"
#include "config/paths.h"
#include "facts/facts.h"
#include "guard/install.h"
#include "guard/team.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/signals.h"
#include "lib/timefmt.h"
#include "telemetrysettings/claude.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"

namespace velmoracmd {
using namespace cli;

namespace {

namespace fs = std::filesystem;

// 1 << 20 is 1,048,576 bytes. This limit is for the helper's status file and the arm file;
// settings files are read with guard::kSettingsFileLimit instead.
constexpr std::size_t kStateFileLimit = 1u << 20;

// A JSON object from a small state file, or nullopt.
std::optional<lib::json::Value> statusReadObject(const std::string& path) {
  // A file that cannot be read, text that does not parse and JSON that is not an object all end as
  // nullopt, so telemetryStatus leaves the matching fields at their defaults and still reports the
  // rest.
  lib::FileText f = lib::ReadRegularFile(path, kStateFileLimit);
  if (f.error) return std::nullopt;
  auto v = lib::json::Parse(f.text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::string statusUTC(double unix_seconds) {
  // The times in the state files may carry a fraction: 1700000000.5 becomes 1700000000 and is
  // shown as 2023-11-14T22:13:20Z.
  double whole = std::floor(unix_seconds);
  return lib::FormatRFC3339(lib::Time::FromUnix(static_cast<std::int64_t>(whole), 0));
}

std::string statusCleanPath(const std::string& p) {
  // Works on the text alone and does not look at the disk, so links are not resolved.
  // "/a/./b/../c/" becomes "/a/c/" and then "/a/c"; the size check below keeps "/" from turning
  // into an empty string.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

bool statusEntryAt(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present. A lookup that fails with an error counts as absent.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// For rows that carry a verdict. Rows that only inform, such as the helper's error text and the
// arm, are built as a plain ui::Row without a mark.
ui::Row statusRow(std::string label, std::string value, ui::Level mark, std::string note) {
  return ui::Row{.label = std::move(label), .value = std::move(value), .note = std::move(note), .mark = mark,
                 .has_mark = true};
}

}  // namespace

lib::json::Value telemetryUsageJSON::JSON() const {
  lib::json::Value v = lib::json::Value::object();
  v["days"] = Days;
  v["available"] = Available;
  // Empty texts are left out rather than written as "". The optional numbers below are tested for
  // having a value, so a session count of 0 is still written.
  if (!Reason.empty()) v["unavailable_reason"] = Reason;
  if (!From.empty()) v["from"] = From;
  if (!To.empty()) v["to"] = To;
  if (Sessions) v["completed_sessions"] = *Sessions;
  if (Tokens) {
    lib::json::Value t = lib::json::Value::object();
    t["input"] = Tokens->input;
    t["output"] = Tokens->output;
    t["cache_read"] = Tokens->cache_read;
    t["cache_creation"] = Tokens->cache_creation;
    v["tokens"] = std::move(t);
  }
  if (APIEquivalentUSD) v["api_equivalent_value_usd"] = *APIEquivalentUSD;
  return v;
}

lib::json::Value telemetryStatusJSON::JSON() const {
  // Members are dumped in the order they are set here, and the StatusOfNothing test compares the
  // whole text, so moving a line changes the output.
  lib::json::Value v = lib::json::Value::object();
  v["session_facts_on"] = FactsOn;
  // Written when true and otherwise absent, unlike the plain switches around it, which appear with
  // either value.
  if (FactsRequested) v["session_facts_requested"] = true;
  v["on"] = On;
  v["settings_configured"] = SettingsOn;
  v["logs_configured"] = LogsOn;
  v["link_hook"] = LinkHook;
  if (PendingLinks) v["pending_links"] = PendingLinks;
  if (LinksSent) v["links_sent"] = LinksSent;
  if (!LinksError.empty()) v["links_error"] = LinksError;
  v["settings_path"] = SettingsPath;
  if (!Overrides.empty()) {
    lib::json::Value list = lib::json::Value::array();
    for (const auto& o : Overrides) {
      lib::json::Value e = lib::json::Value::object();
      e["path"] = o.Path;
      e["set"] = o.Set;
      list.push_back(std::move(e));
    }
    v["settings_overrides"] = std::move(list);
  }
  if (!Helper.empty()) v["otel_headers_helper"] = Helper;
  v["credential"] = Credential;
  if (!OrgID.empty()) v["org_id"] = OrgID;
  if (!OrgMismatch.empty()) v["signed_in_org_id"] = OrgMismatch;
  v["credential_path"] = CredentialPath;
  if (!APIBase.empty()) v["api_base"] = APIBase;
  if (!LastRun.empty()) v["last_headers_run"] = LastRun;
  // Three states: true, false, or absent when no usable run is on record. Testing the optional and
  // not its value keeps a failed run visible as false.
  if (LastRunOK) v["last_headers_ok"] = *LastRunOK;
  if (!LastRunError.empty()) v["last_headers_error"] = LastRunError;
  if (!Arm.empty()) v["arm"] = Arm;
  if (!ArmFetchedAt.empty()) v["arm_fetched_at"] = ArmFetchedAt;
  if (Usage) v["usage"] = Usage->JSON();
  return v;
}

// Gathers the file-based part of the status. Usage, FactsOn and FactsRequested are left for
// runTelemetryStatus to fill in, which a test calling this directly must do itself if it needs
// them.
telemetryStatusJSON telemetryStatus(const std::string& home) {
  telemetryStatusJSON s;
  s.CredentialPath = velmoratelemetry::CredentialPath(home);
  s.SettingsPath = claudeSettingsPath(home);
  std::string base;
  // The address the settings are compared with when there is no credential. A usable credential
  // replaces it below, because its own base is where telemetry was set up to go.
  if (auto b = telemetryTargetOffline()) base = *b;

  // A credential file without a refresh token counts as no credential, so its organization and
  // address are not reported either.
  if (auto c = velmoratelemetry::LoadCredential(s.CredentialPath); c && !c->RefreshToken().empty()) {
    s.Credential = true;
    s.OrgID = c->OrgID();
    // Both ids must be known before they can disagree; a missing one on either side is not
    // reported as a mismatch.
    if (auto team = guard::LoadTeam(home); team && !team->Org.empty() && !s.OrgID.empty() && team->Org != s.OrgID) {
      s.OrgMismatch = team->Org;
    }
    s.APIBase = c->APIBase();
    // APIBase keeps the credential's own spelling for the output, while the copy used for
    // comparing loses its trailing slashes, so ".../velmora/" and ".../velmora" are treated alike.
    base = s.APIBase;
    while (base.ends_with('/')) base.pop_back();
    s.PendingLinks = velmoratelemetry::PendingLinks(s.CredentialPath + ".links.d");
  }

  // When the settings file cannot be read, SettingsOn, LogsOn and LinkHook stay false, so it shows
  // the same way as a file without telemetry in it.
  if (lib::FileText f = lib::ReadRegularFile(s.SettingsPath, guard::kSettingsFileLimit); !f.error) {
    auto c = telemetrysettings::Configured(f.text, base);
    s.SettingsOn = c.on;
    s.Helper = c.helper;
    s.LogsOn = telemetrysettings::LogsConfigured(f.text, base);
    s.LinkHook = telemetrysettings::LinkHookConfigured(f.text);
  }
  // The link hook and the overrides have no part in this, so the headline can say "on" while their
  // rows below are marked as errors.
  s.On = s.SettingsOn && s.LogsOn && s.Credential;

  // The working directory may have been deleted. Then an empty string is passed on and only the
  // managed settings are checked for overrides.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  s.Overrides = telemetryOverrides(s.SettingsPath, ec ? std::string() : cwd.string(), telemetryOps().managed_settings());

  if (auto st = statusReadObject(s.CredentialPath + ".status")) {
    double at = 0;
    (void)lib::json::Read(*st, "at", at);
    // Without a positive time the record is taken as no run at all: neither the result nor the
    // link counts are read, even if "ok" is true.
    if (at > 0) {
      s.LastRun = statusUTC(at);
      bool ok = false;
      // Read gives a true value when it fails, so LastRunOK is set only after a successful read
      // and otherwise stays empty.
      if (!lib::json::Read(*st, "ok", ok)) s.LastRunOK = ok;
      (void)lib::json::Read(*st, "error", s.LastRunError);
      (void)lib::json::Read(*st, "links_sent", s.LinksSent);
      (void)lib::json::Read(*st, "links_error", s.LinksError);
    }
  }
  if (auto arm = statusReadObject(velmoratelemetry::ArmPath(home))) {
    if (auto it = arm->find("arm"); it != arm->end() && !it->is_null()) {
      // The arm may be a number as well as text: 2.5 becomes "2.5". A null arm is skipped above,
      // just like a missing one.
      s.Arm = telemetrysettings::AsString(*it);
      double at = 0;
      (void)lib::json::Read(*arm, "fetched_at", at);
      // An arm with a missing, unreadable or zero fetch time is still reported, with ArmFetchedAt
      // left empty.
      if (at > 0) s.ArmFetchedAt = statusUTC(at);
    }
  }
  return s;
}

// Climbs from dir to the nearest folder that holds .git or .claude: from work/repo/sub/deeper it
// stops at work/repo if .git is there. If nothing is found on the way up, dir itself is the
// answer.
std::string projectRoot(const std::string& dir) {
  fs::path d(dir);
  while (true) {
    if (statusEntryAt(d / ".git") || statusEntryAt(d / ".claude")) return d.string();
    fs::path parent = d.parent_path();
    // The parent of "/" is "/" again, and a relative path runs out into an empty one. Both end the
    // climb, which would otherwise loop forever.
    if (parent == d || parent.empty()) return dir;
    d = parent;
  }
}

std::vector<telemetryOverride> telemetryOverrides(const std::string& user_settings, const std::string& cwd,
                                                  const std::string& managed) {
  // The order here is the order of the result: managed settings first, then the project's shared
  // file, then its local one.
  std::vector<std::string> candidates{managed};
  if (!cwd.empty()) {
    fs::path root(projectRoot(cwd));
    candidates.push_back((root / ".claude" / "settings.json").string());
    candidates.push_back((root / ".claude" / "settings.local.json").string());
  }
  // Starting with the user's own file keeps it from being called an override of itself, which
  // would happen when the project root is the home directory.
  std::vector<std::string> seen{statusCleanPath(user_settings)};
  std::vector<telemetryOverride> out;
  for (const std::string& c : candidates) {
    // An empty path means there is no managed file to check. It is skipped before cleaning, so it
    // does not enter the list of seen paths.
    if (c.empty()) continue;
    std::string p = statusCleanPath(c);
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    lib::FileText f = lib::ReadRegularFile(p, guard::kSettingsFileLimit);
    // These files are optional, so one that is missing or cannot be read is passed over without a
    // message.
    if (f.error) continue;
    if (auto set = telemetrysettings::Overrides(f.text); !set.empty()) out.push_back({p, std::move(set)});
  }
  return out;
}

std::string thousands(std::int64_t n) {
  // Negating in unsigned arithmetic, because INT64_MIN has no positive counterpart in int64_t; it
  // comes out as 9223372036854775808.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(u);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. For "1234567" that is at i = 1 (6 left) and i = 4 (3 left); the test of i keeps "999"
    // from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string localTime(const std::string& rfc3339) {
  auto t = lib::ParseRFC3339(rfc3339);
  // Text that is not an RFC 3339 time is shown as it stands, so a bad value is visible and does
  // not stop the report.
  if (!t) return rfc3339;
  lib::CivilTime c = lib::LocalTime(t->Sys()).Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string usageReason(const lib::Error& err, bool getting_token, bool timed_out) {
  // Status 0 stands for an error without an HTTP answer. Only there does timed_out matter, and
  // getting_token changes only the wording for 401, where it tells a dead credential from a stale
  // access token.
  int status = velmoratelemetry::HTTPStatusOf(err);
  switch (status) {
    case 0:
      return timed_out ? "Velmora did not answer in time" : err.Message();
    case 401:
      return getting_token ? "Velmora refused the telemetry credential (HTTP 401): the credential no longer works; run "
                             "tessarin velmora telemetry off, then on"
                           : "Velmora refused the access token (HTTP 401); the next helper run gets a new one";
    case 402:
      return "no Velmora seat (HTTP 402)";
    case 403:
      return "Velmora refused the telemetry credential (HTTP 403): no Velmora seat in the organization it sends to, or "
             "your role cannot send telemetry";
    case 404:
      return "this Velmora does not report them yet (HTTP 404)";
    default:
      return fmt::format("Velmora could not report them right now (HTTP {})", status);
  }
}

std::optional<ui::Block> usageBlock(const std::optional<telemetryUsageJSON>& u) {
  if (!u) return std::nullopt;
  ui::Section s;
  s.title = fmt::format("Your numbers · last {} days", u->Days);
  // Sessions without token counts do not qualify: they fall to the last branch and show as
  // unavailable. A count of 0 goes to the middle branch whether or not tokens are present.
  if (u->Available && u->Sessions && u->Tokens && *u->Sessions != 0) {
    s.rows.push_back(ui::Row{.label = "sessions", .value = thousands(*u->Sessions),
                             .note = "· you, your admins and your department lead can see these", .strong = true});
    s.rows.push_back(ui::Row{.label = "tokens",
                             .value = fmt::format("{} input · {} output · {} cache read · {} cache write",
                                                  thousands(u->Tokens->input), thousands(u->Tokens->output),
                                                  thousands(u->Tokens->cache_read),
                                                  thousands(u->Tokens->cache_creation))});
    if (u->APIEquivalentUSD) {
      s.rows.push_back(ui::Row{.label = "value", .value = fmt::format("${:.2f} API-equivalent", *u->APIEquivalentUSD),
                               .note = "· Claude Code's estimate at API prices, not money spent"});
    }
  } else if (u->Available && u->Sessions && *u->Sessions == 0) {
    s.rows.push_back(ui::Row{.label = "sessions", .value = "0",
                             .note = "· none completed yet; restart Claude Code if you just turned this on"});
  } else {
    s.rows.push_back(
        ui::Row{.label = "unavailable", .value = u->Reason.empty() ? "no answer from Velmora" : ui::Printable(u->Reason)});
  }
  return ui::Block(s);
}

std::vector<ui::Block> telemetryStatusJSON::blocks() const {
  std::vector<ui::Block> out;
  // The headline also decides the layout. With credential, settings and logs all missing the
  // function returns early without the Setup section; a leftover link hook or override does not
  // change that.
  if (On) {
    out.push_back(ui::Status{ui::Level::OK, "Token telemetry on", ""});
  } else if (Credential || SettingsOn || LogsOn) {
    out.push_back(ui::Status{ui::Level::Warn, "Token telemetry half set up", ""});
  } else {
    out.push_back(ui::Status{ui::Level::None, "Token telemetry off", ""});
    if (auto b = usageBlock(Usage)) out.push_back(*b);
    out.push_back(ui::TryList{"", {{"tessarin velmora telemetry on", "send Claude Code token counts to Velmora"}}});
    return out;
  }
  ui::Section s;
  s.title = "Setup";
  s.rows.push_back(SettingsOn ? statusRow("settings", "configured", ui::Level::OK, "· " + config::tildePath(SettingsPath))
                              : statusRow("settings", "not configured", ui::Level::Err, "· " + config::tildePath(SettingsPath)));
  s.rows.push_back(Credential ? statusRow("credential", "present", ui::Level::OK, "· " + config::tildePath(CredentialPath))
                              : statusRow("credential", "missing", ui::Level::Err, "· " + config::tildePath(CredentialPath)));
  if (!OrgID.empty()) {
    s.rows.push_back(OrgMismatch.empty()
                         ? statusRow("organization", ui::Printable(OrgID), ui::Level::OK, "· where telemetry is sent")
                         : statusRow("organization", ui::Printable(OrgID), ui::Level::Warn,
                                  "· you are signed in to " + ui::Printable(OrgMismatch) +
                                      "; run telemetry off, then on, to change it"));
  }
  s.rows.push_back(LogsOn ? statusRow("logs", "on", ui::Level::OK,
                                   "· counts tool calls; prompts, responses and tool content stay off")
                          : statusRow("logs", "off", ui::Level::Err,
                                   "· tool calls are not counted, or a content switch is on; run tessarin velmora "
                                   "telemetry on"));
  for (const auto& o : Overrides) {
    std::string set;
    // Joins the entries of one file as "a, b", so each overriding file takes a single row.
    for (const auto& e : o.Set) set += (set.empty() ? "" : ", ") + ui::Printable(e);
    s.rows.push_back(statusRow("override", set, ui::Level::Err,
                            "· " + config::tildePath(o.Path) + " outranks your settings; remove it so content stays off"));
  }
  {
    // One note is chosen by urgency: a failed delivery, then links still waiting, then the last
    // number sent, then the general explanation. The value still says whether the hook is set,
    // even beside an error.
    std::string value = LinkHook ? "on" : "off";
    if (!LinksError.empty()) {
      s.rows.push_back(statusRow("links", value, ui::Level::Warn,
                              "· Velmora did not take the last ones: " + ui::Printable(LinksError)));
    } else {
      std::string note = PendingLinks ? fmt::format("· {} waiting for the next helper run", PendingLinks)
                         : LinksSent  ? fmt::format("· {} sent on the last helper run", LinksSent)
                                      : "· ties sessions to commits and pull requests";
      s.rows.push_back(statusRow("links", value, LinkHook ? ui::Level::OK : ui::Level::Err, note));
    }
  }
  // A run time without a known result also reads as "has not run yet", since neither "worked" nor
  // "failed" could be backed up.
  if (LastRun.empty() || !LastRunOK) {
    s.rows.push_back(statusRow("helper", "has not run yet", ui::Level::Warn, "· restart Claude Code"));
  } else if (*LastRunOK) {
    s.rows.push_back(statusRow("helper", "worked", ui::Level::OK, "· " + localTime(LastRun)));
  } else {
    s.rows.push_back(statusRow("helper", "failed", ui::Level::Err, "· " + localTime(LastRun)));
    s.rows.push_back(ui::Row{.label = "error", .value = ui::Printable(LastRunError)});
  }
  if (!Arm.empty()) {
    // An arm file without a usable time still names the arm, but no time is made up.
    s.rows.push_back(ui::Row{.label = "arm",
                             .value = ui::Printable(Arm),
                             .note = ArmFetchedAt.empty() ? std::string() : "· fetched " + localTime(ArmFetchedAt)});
  }
  out.push_back(s);
  if (auto b = usageBlock(Usage)) out.push_back(*b);
  // Half a setup can be resolved in either direction, so both commands are offered.
  if (!On) {
    out.push_back(ui::TryList{"", {{"tessarin velmora telemetry on", "finish setting it up"},
                                   {"tessarin velmora telemetry off", "or remove what is there"}}});
  }
  return out;
}

lib::Error runTelemetryStatus(lib::cmd::Command& c) {
  auto home = config::homeDir();
  if (!home) return home.error();
  lib::InterruptWatcher interrupt;
  TelemetryOps& ops = telemetryOps();
  telemetryStatusJSON s = telemetryStatus(*home);
  // Without a credential there is nothing to ask with, so usageOff() supplies a ready answer and
  // own_usage is not called. The interrupt token is handed to both operations so that an interrupt
  // can reach them.
  s.Usage = s.Credential ? ops.own_usage(interrupt.Token(), *home) : usageOff();
  s.FactsOn = facts::FactsOn(*home);
  if (s.Credential) s.FactsRequested = ops.facts_policy(interrupt.Token(), *home).requested;
  if (Opts().format == "json") {
    // Output goes through the current UI when there is one and straight to the command's stream
    // otherwise. The facts notice below belongs to the text form; JSON readers get
    // session_facts_requested.
    if (ui::UI* u = ui::Current()) return u->PrintJSON(s.JSON());
    return c.OutOrStdout().Write(lib::json::Dump(s.JSON(), lib::json::kIndented) + "\n");
  }
  std::vector<ui::Block> blocks = s.blocks();
  if (s.FactsRequested && !s.FactsOn) {
    blocks.push_back(ui::Status{ui::Level::Warn, "Your organization asked for session facts", ""});
    blocks.push_back(
        ui::TryList{"", {{"tessarin velmora telemetry facts on", "turn them on yourself; the field list is shown first"}}});
  }
  renderDocAlways(blocks);
  return {};
}

// The caller owns the returned command. Its run function captures nothing, so home, options and
// operations are looked up when the command runs.
std::unique_ptr<lib::cmd::Command> newTelemetryStatusCmd() {
  auto c = std::make_unique<lib::cmd::Command>("status", "Show whether token telemetry is on and working");
  c->long_help =
      "Shows whether Claude Code on this machine is set to send token telemetry to Velmora and\n"
      "whether it works: the settings, the credential, the log switches, settings that\n"
      "override them, the link hook, the helper's last run and today's experiment arm, and,\n"
      "with a credential, your own numbers for the last 7 days. Your organization's admins\n"
      "and your department lead can see the same counts. The credential is never shown.";
  c->example = "  tessarin velmora telemetry status\n  tessarin velmora telemetry status --json";
  c->args = lib::cmd::NoArgs();
  c->annotations["supports_json"] = "true";
  c->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) { return runTelemetryStatus(cmd); };
  return c;
}

}  // namespace velmoracmd
