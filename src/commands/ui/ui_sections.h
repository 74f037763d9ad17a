// The interface's section glue: guard and team cards, Velmora telemetry and feedback,
// Connect with Vaela, the ZXM, init and sign-in refresh cards, and the hand-off of the
// terminal to a child command with its outcome file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/ui/ui_section_services.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "tui/deps.h"

namespace uicmd {

// The outside effects of the section glue; tests replace them.
struct sectionSeams {
  std::function<bool()> human;                            // a person at the terminal
  std::function<lib::Result<std::string>()> home;         // the user's home folder
  std::function<lib::Result<std::string>()> executable;   // the running file, as the system names it
  std::function<lib::Result<std::string>()> stable_executable;  // what a child command runs
  std::function<std::string()> cwd;                       // "" when unknown
  std::function<lib::Time()> now;
  std::function<void(const std::string& url)> open_browser;  // never waits
};
sectionSeams& sectionEffects();

// The Velmora web console's agents page.
std::string velmoraAgentsPage();

// Runs print against an in-memory writer: no lock, nothing process-wide changed. The
// card: the text as written (or "<title> complete.\n" when blank), or the error card
// with the trimmed text as its log.
tui::ActionResult tuiText(const std::string& title, const std::function<lib::Error(lib::Writer&)>& print);

// ---- guard ------------------------------------------------------------------------------
tui::ActionResult tuiGuardStatus(tui::Ctx ctx);
tui::ActionResult tuiGuardReport(tui::Ctx ctx, tui::Duration period);
tui::ActionResult tuiGuardRules(tui::Ctx ctx);
std::vector<std::string> tuiGuardRuleIDs();
tui::ActionResult tuiGuardCheck(tui::Ctx ctx, const std::string& command);
tui::ActionResult tuiGuardAllow(tui::Ctx ctx, const tui::GuardAllowOpts& opts);
std::vector<tui::Choice> tuiGuardPacks();
tui::ActionResult tuiGuardAddPack(tui::Ctx ctx, const std::string& pack, bool to_repo);
tui::ActionResult tuiGuardInit(tui::Ctx ctx, const std::string& rules_file);
tui::ActionResult tuiGuardInstall(tui::Ctx ctx, const tui::GuardInstallOpts& opts);
tui::ActionResult tuiGuardSync(tui::Ctx ctx);
tui::ActionResult tuiGuardSetup(tui::Ctx ctx);

// ---- team -------------------------------------------------------------------------------
tui::ActionResult tuiTeamStatus(tui::Ctx ctx);
// (in a team, shares decisions); (false, false) without a home folder.
std::pair<bool, bool> tuiTeamState();
tui::ActionResult tuiTeamJoin(tui::Ctx ctx, const std::string& org, const std::string& api_base);
tui::ActionResult tuiTeamLeave(tui::Ctx ctx);
tui::ActionResult tuiTeamDecisions(tui::Ctx ctx, bool share);
tui::ActionResult tuiTeamRules(tui::Ctx ctx);

// ---- Velmora and feedback ---------------------------------------------------------------
tui::ActionResult tuiVelmoraDashboard(tui::Ctx ctx);
lib::Result<tui::PreparedChild> tuiVelmoraSetupCmd(const std::vector<std::string>& flags);
tui::ActionResult tuiVelmoraSetupCheck(tui::Ctx ctx);
tui::ActionResult tuiTelemetryStatus(tui::Ctx ctx);
lib::Result<tui::PreparedChild> tuiTelemetryOnCmd();
tui::ActionResult tuiTelemetryOff(tui::Ctx ctx);
std::vector<tui::Choice> tuiFeedbackReasons();
tui::ActionResult tuiFeedback(tui::Ctx ctx, const tui::FeedbackOpts& opts);

// ---- Vaela ------------------------------------------------------------------------------
tui::ActionResult tuiVaelaStatus(tui::Ctx ctx);
tui::ActionResult tuiVaelaConnect(tui::Ctx ctx, const std::string& host, bool connect, bool write);
tui::ActionResult tuiVaelaReport(tui::Ctx ctx);

// ---- schema, init and sign-in refresh ---------------------------------------------------
tui::ActionResult tuiZXM(tui::Ctx ctx, const tui::ZXMOpts& opts);
tui::ActionResult tuiInit(tui::Ctx ctx, const std::string& folder, bool force);
tui::ActionResult tuiAuthRefresh(tui::Ctx ctx);

// ---- hand-off ---------------------------------------------------------------------------
// The outcome file a child names in TESSARIN_HANDOFF_ERROR is read up to this size.
inline constexpr std::size_t kHandoffOutcomeLimit = 64u << 10;

// This program run again with args in the current folder, with this process's
// environment (the organisation switch applied) and the outcome file's path appended
// last. When the file cannot be made the child runs without that entry.
lib::Result<tui::PreparedChild> tuiHandoffCommand(const std::vector<std::string>& args);
// The child's outcome, read from the last TESSARIN_HANDOFF_ERROR entry of its
// environment and then deleted (also when it does not read): an error card part, a
// note, or none.
std::optional<tui::ActionResult> tuiHandoffOutcome(const tui::PreparedChild& child);

// Fills the section fields of d.
void addSectionDeps(tui::Deps& d);

}  // namespace uicmd
