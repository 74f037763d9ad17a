// tessarin velmora telemetry off
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cli/options.h"
#include "commands/velmora/telemetry.h"
#include "commands/velmora/telemetry_agents.h"
#include "config/paths.h"
#include "guard/install.h"
#include "lib/files.h"
#include "lib/signals.h"
#include "lib/strutil.h"
#include "telemetrysettings/claude.h"
#include "ui/docs_util.h"

namespace velmoracmd {
using namespace cli;

namespace {

constexpr const char* kRevoked = "revoked";
// Each of the three texts from here on begins with "not revoked ", and runTelemetryOff cuts that
// prefix off before it prints the rest. A new outcome text has to keep the prefix.
constexpr const char* kNoID = "not revoked (no id on file): revoke it in Velmora settings, MCP tokens";
constexpr const char* kNotSignedIn =
    "not revoked (not signed in): it expires after 90 days unused, or revoke it in Velmora settings, MCP tokens";
constexpr const char* kRefused =
    "not revoked (Velmora did not accept the request): revoke it in Velmora settings, MCP tokens";

// A file that is already gone counts as removed, so off can run again after a partial run or where
// some of the files were never written.
lib::Error removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return lib::Err("remove " + path + ": " + lib::ErrnoText(errno));
}

}  // namespace

// The settings are cleaned first because the credential file holds the list of keys to remove. An
// error there returns with that file still in place, so off can be run again with the same record.
lib::Result<std::vector<ui::Block>> runTelemetryOff(std::stop_token stop) {
  TelemetryOps& ops = telemetryOps();
  auto home = config::homeDir();
  if (!home) return lib::Fail(home.error());

  const std::string cred_path = velmoratelemetry::CredentialPath(*home);
  auto cred = velmoratelemetry::LoadCredential(cred_path);
  std::string base;
  // Unset means that no list is on file (no credential, or one without the field), which Unmerge
  // can tell from a list that is present but empty.
  std::optional<std::vector<std::string>> recorded;
  std::vector<std::string> agents;
  if (cred) {
    base = cred->APIBase();
    while (base.ends_with('/')) base.pop_back();
    if (cred->Members().contains("claude_settings_keys")) recorded = cred->SettingsKeys();
    agents = cred->Agents();
  }
  // The fallback needs no sign-in: telemetryTargetOffline takes the address from the saved team
  // config or else from the built-in default.
  if (base.empty()) {
    if (auto b = telemetryTargetOffline()) base = *b;
  }

  const std::string settings_path = claudeSettingsPath(*home);
  lib::FileText read = lib::ReadRegularFile(settings_path, guard::kSettingsFileLimit);
  // A missing settings file is treated as empty text and skips the unmerge. Any other read error
  // stops here, before anything has been changed.
  if (read.error && !read.missing()) return lib::Fail(lib::WrapWith(settings_path, read.error));
  const std::string settings = read.error ? std::string() : read.text;

  std::vector<std::string> removed;
  if (!settings.empty()) {
    auto un = telemetrysettings::Unmerge(settings, base, recorded);
    if (!un) return lib::Fail(lib::WrapWith(settings_path, un.error()));
    removed = un->removed;
    // The hook is taken out of the text that Unmerge returned, not out of the file, so both
    // removals reach the disk in one replacement.
    auto hook = telemetrysettings::UnmergeLinkHook(un->text);
    if (!hook) return lib::Fail(lib::WrapWith(settings_path, hook.error()));
    if (hook->changed) removed.emplace_back("hooks.PostToolUse");
    if (!removed.empty()) {
      unsigned mode = 0600;
      struct stat st {};
      if (::stat(settings_path.c_str(), &st) == 0) mode = st.st_mode & 0777;
      if (lib::Error e = replaceKeepingMode(settings_path, hook->text, mode)) return lib::Fail(e);
    }
  }

  std::string outcome;
  // A failed revocation does not end the run. The outcome is kept for the report, and the local
  // files are deleted either way.
  if (cred) {
    const std::string id = cred->CredentialID();
    if (id.empty()) {
      outcome = kNoID;
    } else if (auto target = ops.target(stop); !target) {
      outcome = kNotSignedIn;
    } else if (!base.starts_with("https://")) {
      // The sign-in goes only to an https base; a credential recorded elsewhere is
      // left to expire.
      outcome = kRefused;
    } else if (ops.revoke(stop, base, target->org, id)) {
      outcome = kRefused;
    } else {
      outcome = kRevoked;
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(cred_path + ".links.d", ec);
  if (ec) return lib::Fail(lib::Err("remove " + cred_path + ".links.d: " + ec.message()));
  for (const std::string& p :
       {cred_path, cred_path + ".lock", cred_path + ".status", velmoratelemetry::ArmPath(*home)}) {
    if (lib::Error e = removeIfThere(p)) return lib::Fail(e);
  }

  // The agent ids were copied out of the credential before its file was deleted above.
  std::vector<std::string> unconfigured = unconfigureAgents(*home, agents);

  if (removed.empty() && unconfigured.empty() && !cred) {
    return std::vector<ui::Block>{ui::Outcome{ui::Level::Info, "Token telemetry was not on", "nothing to change"}};
  }
  ui::Section s;
  if (!removed.empty()) {
    // The link hook counts as one key here: two removed settings keys plus the hook make 3.
    s.rows.push_back(ui::Row{.label = "settings",
                             .value = lib::plural(static_cast<long long>(removed.size()), "key", "keys") + " removed",
                             .note = "· " + config::tildePath(settings_path)});
  }
  for (const auto& id : unconfigured) {
    s.rows.push_back(ui::Row{.label = id, .value = agentName(id) + " settings removed"});
  }
  if (cred) {
    if (outcome == kRevoked) {
      s.rows.push_back(ui::Row{.label = "credential", .value = "deleted", .note = "· revoked", .mark = ui::Level::OK,
                               .has_mark = true});
    } else {
      s.rows.push_back(ui::Row{.label = "credential", .value = "deleted", .note = "· not revoked",
                               .mark = ui::Level::Warn, .has_mark = true});
      // For kNoID this leaves "(no id on file): revoke it in Velmora settings, MCP tokens", since
      // the row's label already says what it is about.
      s.rows.push_back(ui::Row{.label = "revoke", .value = outcome.substr(std::string("not revoked ").size())});
    }
  }
  return std::vector<ui::Block>{ui::Outcome{ui::Level::OK, "Token telemetry is off", ""}, s,
                                ui::Hint{"Restart Claude Code to stop sending."}};
}

std::unique_ptr<lib::cmd::Command> newTelemetryOffCmd() {
  auto c = std::make_unique<lib::cmd::Command>("off", "Turn off Claude Code token telemetry");
  c->long_help =
      "Removes exactly the settings that telemetry on added to ~/.claude/settings.json (a value\n"
      "you changed since stays), revokes the credential in Velmora when you are signed in,\n"
      "and deletes the local credential. Data already sent stays at Velmora for its 90 days\n"
      "unless you erase it there. Restart Claude Code afterwards.";
  c->example = "  tessarin velmora telemetry off";
  c->args = lib::cmd::NoArgs();
  c->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) -> lib::Error {
    if (lib::Error e = rejectJSON(cmd)) return e;
    // The watcher lives until the run function returns, so an interrupt can reach the target
    // lookup and the revocation through its token.
    lib::InterruptWatcher interrupt;
    auto blocks = runTelemetryOff(interrupt.Token());
    if (!blocks) return blocks.error();
    ui::Doc doc;
    doc.blocks = std::move(*blocks);
    return ui::renderDoc(doc);
  };
  return c;
}

}  // namespace velmoracmd
