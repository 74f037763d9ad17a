// The layer that velmora telemetry on, off and status share: where telemetry goes, the
// calls that mint, revoke and probe the telemetry credential, the consent question, and
// the outside effects, each a replaceable value that tests and other front ends swap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/cmd.h"
#include "lib/coded.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoracmd {

// Where telemetry is sent: the API base without trailing "/" and the organisation.
struct telemetryTarget {
  std::string base;
  std::string org;
};

// The answer of POST /v1/mcp-tokens.
struct mintResult {
  std::string RefreshToken, CredentialID, JTI;
  std::vector<std::string> Scopes;
  std::string AccessToken;
  std::int64_t AccessExpiresAt = 0;
  std::vector<std::string> RefusedScopes;
  // CredentialID, else JTI (the first that is not blank, trimmed).
  std::string ID() const;
  // "the answer's <key> holds a control character" for the first token or id that could
  // not be one header line (httpc::HeaderSafe), else no error. Such a credential is
  // withdrawn, never kept.
  lib::Error Unsendable() const;
};
// The answer read into a mintResult; missing members stay empty, others of the wrong
// kind are an error.
lib::Result<mintResult> decodeMintResult(const lib::json::Value& v);
// KQ-TELEMETRY-002, the credential could not be created, with its cause.
lib::CLIError mintFailed(const lib::Error& cause);

// Own usage over the last days, as status shows it.
struct telemetryUsageJSON {
  int Days = 7;
  bool Available = false;
  std::string Reason, From, To;
  std::optional<std::int64_t> Sessions;
  struct tokens {
    std::int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
  };
  std::optional<tokens> Tokens;
  std::optional<double> APIEquivalentUSD;
  lib::json::Value JSON() const;
};
telemetryUsageJSON usageOff();  // 7 days, "telemetry is off"

// The outside effects of the telemetry commands.
struct TelemetryOps {
  std::function<bool()> human;    // a person at the terminal
  std::function<bool()> consent;  // the answer to the consent question
  std::function<lib::Result<std::string>()> executable;
  std::function<lib::Result<telemetryTarget>(std::stop_token)> target;  // needs the sign-in
  std::function<lib::Result<mintResult>(std::stop_token, const std::string& base, const std::string& org)> mint;
  std::function<lib::Error(std::stop_token, const std::string& base, const std::string& org, const std::string& id)>
      revoke;
  std::function<lib::Error(std::stop_token, const std::string& base, const std::string& token)> access_check;
  std::function<velmoratelemetry::Client()> http_client;
  std::function<telemetryUsageJSON(std::stop_token, const std::string& home)> own_usage;
  std::function<velmoratelemetry::FactsPolicy(std::stop_token, const std::string& home)> facts_policy;
  // Claude Code's machine-wide managed settings (tests point it into a temporary tree).
  std::function<std::string()> managed_settings;
};
TelemetryOps& telemetryOps();

// The starting values.
bool confirmTelemetry();
lib::Result<telemetryTarget> defaultTelemetryTarget(std::stop_token stop);
lib::Result<mintResult> mintTelemetryCredential(std::stop_token stop, const std::string& base, const std::string& org);
lib::Error revokeTelemetryCredential(std::stop_token stop, const std::string& base, const std::string& org,
                                     const std::string& id);
lib::Error checkTelemetryAccess(std::stop_token stop, const std::string& base, const std::string& token);
telemetryUsageJSON fetchTelemetryUsage(std::stop_token stop, const std::string& home);

// The API base without a network call: the team's, else the default host's "/velmora".
lib::Result<std::string> telemetryTargetOffline();

// A document that must show even with --quiet.
void renderDocAlways(const std::vector<ui::Block>& blocks);

// <home>/.claude/settings.json.
std::string claudeSettingsPath(const std::string& home);

// Replaces the file atomically with data and exactly mode, making its directories 0700.
lib::Error replaceKeepingMode(const std::string& path, std::string_view data, unsigned mode);
// Keeps the first ".bak-velmora" copy of the file as read (its mode), then replaces it.
lib::Error writeTelemetrySettings(const std::string& path, std::string_view old_bytes, std::string_view new_bytes);

lib::Error runTelemetryOn(std::stop_token stop, bool yes);
lib::Result<std::vector<ui::Block>> runTelemetryOff(std::stop_token stop);

// ---- status ------------------------------------------------------------------------

struct telemetryOverride {
  std::string Path;
  std::vector<std::string> Set;
};

struct telemetryStatusJSON {
  bool FactsOn = false, FactsRequested = false;
  bool On = false, SettingsOn = false, LogsOn = false, LinkHook = false;
  int PendingLinks = 0, LinksSent = 0;
  std::string LinksError, SettingsPath;
  std::vector<telemetryOverride> Overrides;
  std::string Helper;
  bool Credential = false;
  std::string OrgID, OrgMismatch, CredentialPath, APIBase, LastRun;
  std::optional<bool> LastRunOK;
  std::string LastRunError, Arm, ArmFetchedAt;
  std::optional<telemetryUsageJSON> Usage;
  lib::json::Value JSON() const;
  std::vector<ui::Block> blocks() const;
};

// Local files only; never fails.
telemetryStatusJSON telemetryStatus(const std::string& home);
std::vector<telemetryOverride> telemetryOverrides(const std::string& user_settings, const std::string& cwd,
                                                  const std::string& managed);
std::string projectRoot(const std::string& dir);
std::string thousands(std::int64_t n);
std::string localTime(const std::string& rfc3339);
std::string usageReason(const lib::Error& err, bool getting_token, bool timed_out);
std::optional<ui::Block> usageBlock(const std::optional<telemetryUsageJSON>& u);

// The subcommands.
std::unique_ptr<lib::cmd::Command> newTelemetryOnCmd();
std::unique_ptr<lib::cmd::Command> newTelemetryOffCmd();
std::unique_ptr<lib::cmd::Command> newTelemetryStatusCmd();

}  // namespace velmoracmd
