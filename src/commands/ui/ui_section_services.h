// What the interface's guard, team, Velmora, feedback and Vaela cards need of other
// command groups. The ui group may not reach into them, so the tree (src/app) fills this
// record when it is built; a field left empty makes its card say the feature is not
// available. Documents come as blocks, JSON as values, printed text through a writer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "guard/report.h"
#include "guard/rules.h"
#include "guard/team.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"
#include "lib/writer.h"
#include "ui/blocks.h"

namespace uicmd {

// A document and its JSON form.
struct docWithJSON {
  std::vector<ui::Block> doc;
  lib::json::Value json;
};

// The guard status as `guard status` prints it.
struct guardStatusView {
  std::string text;  // the rendered document, no colour
  lib::json::Value json;
  bool in_team = false;
  bool hooked = false;  // some agent host holds the guard hook somewhere
};

struct vaelaStatusView {
  std::vector<ui::Block> doc;
  lib::json::Value json;
  std::string on;  // "on", "off" or "unknown"
};

struct vaelaConnectView {
  std::vector<ui::Block> doc;  // with the interface's wording for a preview
  std::vector<ui::Level> levels;  // one per step
};

struct feedbackArgs {
  std::string verdict, reason, decision, ref;
  std::int64_t issue = 0, pr = 0;
  std::string task, session;
};

struct SectionServices {
  // ---- guard --------------------------------------------------------------------------
  std::function<guardStatusView(const std::string& home, const std::string& cwd, const lib::Time& now)> guardStatus;
  std::function<docWithJSON(const guard::EventReport& report)> guardReport;
  std::function<docWithJSON(const guard::Config& rules, const lib::Time& now)> guardRules;
  std::function<lib::Error(lib::Writer& w, const std::string& command)> writeGuardCheck;
  std::function<lib::Result<lib::json::Value>(const std::string& command)> guardCheckJSON;
  std::function<lib::Error(lib::Writer& w, const std::string& rule, std::chrono::nanoseconds duration,
                           const std::string& repo, const std::string& branch, const std::string& path,
                           const std::string& note)>
      guardAllow;
  std::function<lib::Error(lib::Writer& w, const std::string& pack, bool to_repo)> guardAddPack;
  std::function<lib::Error(lib::Writer& w, const std::string& from)> guardInit;
  std::function<lib::Error(lib::Writer& w, const std::string& host, bool project, bool write,
                           std::optional<bool> intent, const std::string& apply_hint)>
      guardInstall;
  std::function<lib::Result<std::string>(std::stop_token, const std::string& home, const std::string& org,
                                         const std::string& api)>
      joinTeam;
  std::function<lib::Error(lib::Writer& w)> leaveTeam;
  std::function<lib::Error(lib::Writer& w, bool on)> shareDecisions;
  // The team link document as text and the team status JSON.
  std::function<std::pair<std::string, lib::json::Value>(bool in_team, const guard::TeamConfig& team)> teamLink;
  std::function<bool(const std::string& settings_path)> claudeIntentOn;
  std::function<lib::Result<std::string>(const std::string& settings_path, const std::string& exe, bool intent,
                                         bool replace_legacy)>
      writeClaudeSettings;

  // ---- Velmora and feedback -----------------------------------------------------------
  // The setup report (check mode) as blocks, and whether every step is in place.
  std::function<std::pair<std::vector<ui::Block>, bool>(std::stop_token, const std::string& home)> setupCheck;
  // Whether a telemetry credential is stored (local files only).
  std::function<bool(const std::string& home)> telemetryCredential;
  // The telemetry status blocks; with fetch_usage the seven-day usage is fetched, else it
  // shows as off.
  std::function<std::vector<ui::Block>(std::stop_token, const std::string& home, bool fetch_usage)> telemetryStatus;
  std::function<lib::Result<std::vector<ui::Block>>(std::stop_token)> telemetryOff;
  // The edit feedback reasons: code (upper case, "_") and description.
  std::function<std::vector<std::pair<std::string, std::string>>()> feedbackReasons;
  std::function<lib::Error(std::stop_token, lib::Writer& w, const feedbackArgs& args)> feedback;

  // ---- Vaela --------------------------------------------------------------------------
  std::function<vaelaStatusView(std::stop_token, const std::string& home, const std::string& exe)> vaelaStatus;
  std::function<lib::Result<vaelaConnectView>(std::stop_token, const std::string& host, bool connect, bool write)>
      vaelaConnect;
  // The finished test's report, else the progress of the test without its day results.
  std::function<lib::Result<docWithJSON>(std::stop_token, const std::string& home)> vaelaReport;
};

// The record the glue reads; src/app fills it when the tree is built.
SectionServices& sectionServices();

}  // namespace uicmd
