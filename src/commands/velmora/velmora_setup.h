// tessarin velmora setup: one run that walks the steps connecting this machine to
// Velmora (sign-in, the Claude Code and Codex MCP connection, plug-in auto-update, the
// guard, token telemetry, session facts, the intent check), changing what is missing or,
// with --check, only reporting. Every outside effect is a replaceable value below.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoracmd {

inline constexpr const char* kVelmoraPluginID = "velmora@tessarin";
inline constexpr const char* kVelmoraMarketplace = "tessarin";
inline constexpr const char* kVelmoraMarketplaceRepo = "tessarin-ai/velmora-plugin";

// One row of the report.
struct setupStep {
  std::string Step{}, Status{}, Detail{}, Fix{};
  lib::json::Value JSON() const;  // step, status, then detail and fix when not empty
};

struct setupReport {
  bool Check = true;
  bool OK = false;
  std::vector<setupStep> Steps{};
  lib::json::Value JSON() const;
  std::vector<ui::Block> doc() const;
};

// The mark of a row: done ok, failed err, missing warn, else warn with a fix, none without.
ui::Level setupLevel(const setupStep& s);
// One suggested command per distinct fix, commented with the first step that gave it.
std::vector<ui::Try> setupFixes(const std::vector<setupStep>& steps);
// The coded failure of a run whose steps failed ("KQ-SETUP-002", titled `count` and a
// full stop): every step as a line "step: status · detail" in the detail, and the fix
// of the first failed step that has one as the hint.
lib::Error setupFailure(const std::string& count, const std::vector<setupStep>& steps);

// The flags of the command (run mode reads the skips; check mode ignores them).
struct setupFlags {
  bool check = false;
  bool skip_mcp = false, skip_guard = false, skip_telemetry = false, skip_facts = false, skip_intent = false,
       skip_plugin_updates = false;
  std::string org{};
};
setupFlags& setupOptions();

struct setupWho {
  std::string org{}, who{};
};

// What an external program left: its output (stdout and stderr together) and its error.
struct setupRan {
  std::string output{};
  lib::Error error{};
};

// The facts hooks as found in the agents' files.
struct factsHooksFound {
  bool agentFound = false;  // the settings directory of at least one facts host exists
  bool registered = false;  // every found host's file holds the facts hooks
};

// The outside effects of setup.
struct setupEffects {
  std::function<std::vector<std::string>()> managed_settings_files;
  std::function<bool()> human;
  std::function<lib::Result<setupWho>(std::stop_token)> who_am_i;
  std::function<std::optional<std::string>(std::string_view name)> look_path;
  std::function<setupRan(std::stop_token, const std::string& program, const std::vector<std::string>& args)> run;
  std::function<lib::Result<std::string>(std::stop_token, const std::string& home, const std::string& org,
                                         const std::string& api)>
      join_team;
  std::function<lib::Result<std::string>(std::stop_token, const std::string& home)> sync_team;
  // Merges the guard hook into the settings file, intent check on or off, optionally
  // replacing the retired intent script's entry; a one-line summary that says "nothing
  // to change" when the file already matched.
  std::function<lib::Result<std::string>(const std::string& path, const std::string& exe, bool intent,
                                         bool replace_legacy)>
      write_guard_hook;
  std::function<lib::Error(std::stop_token)> telemetry_on;
  std::function<lib::Error(std::stop_token)> facts_on;
  std::function<velmoratelemetry::FactsPolicy(std::stop_token, const std::string& home)> facts_policy;
  std::function<bool(const std::string& home)> facts_consent_on;
  std::function<factsHooksFound(const std::string& home)> facts_hooks;
  std::function<lib::Result<std::string>()> executable;
};
setupEffects& setupOps();

// One invocation.
struct setupRun {
  std::stop_token ctx{};
  std::string home{};
  bool check = false;
  std::string org{};
  bool signedIn = false;
  std::vector<setupStep> steps{};
  std::string intentWrite{};  // "written", "failed" or ""
  lib::Error intentErr{};
  bool legacyReplaced = false;

  void add(setupStep s);

  setupStep signInStep();
  setupStep claudeMCPStep();
  lib::Error installClaudePlugin();
  setupStep claudeOwnServerStep(const std::string& url);
  setupStep skipMCPStep();
  std::optional<setupStep> codexMCPStep();
  setupStep pluginUpdatesStep();
  setupStep guardStep();
  setupStep telemetryStep();
  setupStep factsStep();
  setupStep intentStep();

  bool wantIntent(std::string_view settings) const;
  bool replaceLegacy(std::string_view settings) const;
  void writeIntentAlone(const std::string& path, std::string_view settings);
};

setupReport runSetupCheck(std::stop_token ctx, const std::string& home);
lib::Error runSetup(std::stop_token ctx, const std::string& home);

// The Velmora API base: the guard team's (trailing "/" removed), else the platform
// host's "/velmora".
std::string velmoraBase(const std::string& home);
std::string defaultVelmoraMCPURL();
// The Velmora MCP URL of home's base is the default one.
bool defaultURLInUse(const std::string& home);
bool sameMCPURL(std::string_view a, std::string_view b);
lib::Result<setupWho> defaultSetupWhoAmI(std::stop_token stop);
setupRan runSetupCommand(std::stop_token stop, const std::string& program, const std::vector<std::string>& args);
// An empty line through the output object (nothing when quiet).
void setupBlankLine();
lib::Error quietly(const std::function<lib::Error()>& handler);
std::string errorTitle(const lib::Error& err);

// ---- Claude Code's plug-in and marketplace files -------------------------------------

// <dir>/managed-settings.json, then <dir>/managed-settings.d/*.json sorted by name.
std::vector<std::string> managedSettingsFiles(const std::string& dir);

struct autoUpdateState {
  bool value = false, set = false;
  std::string source{};  // "managed", "settings", "toggle" or ""
  bool inSettings = false, known = false;
};
struct tessarinEntryFound {
  bool present = false;
  std::optional<bool> autoUpdate{};
};
tessarinEntryFound tessarinEntry(const std::string& path);
autoUpdateState velmoraMarketplaceAutoUpdate(const std::string& home);
// 0 not installed for the user, 1 installed and on, 2 installed but switched off.
int claudeVelmoraPluginState(const std::string& home);
bool managedBlocksVelmoraMarketplace();
std::vector<std::string> claudeUserMCPServersAt(const std::string& home, std::string_view url);

lib::Result<std::pair<std::string, bool>> setAutoUpdate(std::string_view content, const std::vector<std::string>& keys);

// ---- texts -----------------------------------------------------------------------------

std::string serverList(const std::vector<std::string>& names);
std::string setupShellQuote(std::string_view word);
std::string claudeRemoveCommand(std::string_view name);
std::string codexRemoveCommand(std::string_view name);
std::string mcpGetField(std::string_view output, std::string_view key);
std::string firstLine(std::string_view output, const lib::Error& err);

std::unique_ptr<lib::cmd::Command> newSetupCmd();

}  // namespace velmoracmd
