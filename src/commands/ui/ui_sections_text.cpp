/*
 * Holds what the section glue shares: the process-wide tables of outside effects and services, the
 * helpers that strip controls from text, and those that turn printed output, an error or an absent
 * service into a card. Effects start with working defaults while services start empty, so services
 * must be filled before the functions that need them can do their work. Both tables are handed out
 * by reference, so a change shows in later calls. addSectionDeps wires the section functions into
 * tui::Deps.
 */
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <unistd.h>

#include <climits>

#include "cli/tui_runner.h"
#include "config/config.h"
#include "config/paths.h"
#include "guard/human.h"
#include "lib/plaintext.h"
#include "lib/text.h"
#include "proc/browser.h"
#include "proc/proc.h"

namespace uicmd {

namespace {

// Gives "" when getcwd fails, for instance because the folder was deleted or its path does not fit
// in PATH_MAX bytes.
std::string currentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

// Built on the first call and writable through the reference: a test can copy the table, replace
// entries and assign the copy back.
sectionSeams& sectionEffects() {
  static sectionSeams s{
      .human = [] { return guard::HumanAtTerminal(); },
      .home = [] { return config::homeDir(); },
      .executable = [] { return proc::ExecutableLookup()(); },
      .stable_executable = [] { return proc::TessarinExecutable(); },
      .cwd = currentDir,
      .now = [] { return guard::NowUTC(); },
      .open_browser = [](const std::string& url) { proc::openBrowser(url, std::stop_token{}); },
  };
  return s;
}

SectionServices& sectionServices() {
  static SectionServices s;
  return s;
}

std::string velmoraAgentsPage() { return "https://" + std::string(config::kVelmoraConsoleHost) + "/agents"; }

std::string sectionClean(std::string_view s) { return lib::PlainText(s); }

std::string sectionJSON(const lib::json::Value& v) {
  if (v.is_null()) return {};
  return lib::json::Dump(v, lib::json::kIndented);
}

// Writes home only on success and card only on failure, so a caller can pass the card it is
// building and return it as it is on false.
bool sectionHome(const std::string& title, std::string& home, tui::ActionResult& card) {
  auto h = sectionEffects().home();
  if (!h) {
    card = cli::tuiErrorResult(title, h.error(), "");
    return false;
  }
  home = *h;
  return true;
}

std::string sectionCleanLine(std::string_view s) { return lib::KeyedText(s); }

namespace {

// A block whose lines are cleaned after rendering: documents built from files, the
// Vaela app's answers or a server's text reach the terminal without their controls.
struct cleanedBlock {
  ui::Block inner;
  // Cleaning has to follow rendering and use sectionCleanLine: the inner block adds the program's
  // own styles as it draws, and sectionClean would strip those too.
  std::vector<std::string> Lines(const ui::Painter& p, int width) const {
    std::vector<std::string> lines = inner.Lines(p, width);
    for (std::string& l : lines) l = sectionCleanLine(l);
    return lines;
  }
};

}  // namespace

ui::Doc sectionDoc(std::vector<ui::Block> blocks) {
  ui::Doc d;
  for (ui::Block& b : blocks) {
    // Empty blocks are left out, so a caller may pass a list with unset parts.
    if (b) d.blocks.push_back(cleanedBlock{std::move(b)});
  }
  return d;
}

tui::ActionResult sectionUnavailable(const std::string& title) {
  tui::ActionResult r;
  r.Title = title;
  r.ErrText = title + " is not available";
  return r;
}

tui::ActionResult tuiText(const std::string& title, const std::function<lib::Error(lib::Writer&)>& print) {
  lib::StringWriter buf;
  lib::Error err = print(buf);
  // What was printed before the failure goes into the error card with the error, trimmed and
  // cleaned.
  if (err) return cli::tuiErrorResult(title, err, sectionClean(lib::TrimSpace(buf.str())));
  tui::ActionResult r;
  r.Title = title;
  r.OK = true;
  // Output of nothing but white space counts as none: "\n" under "Leave team" gives "Leave team
  // complete." Other output keeps its outer white space.
  if (lib::TrimSpace(buf.str()).empty()) {
    r.Body = title + " complete.\n";
  } else {
    r.Body = sectionClean(buf.str());
  }
  return r;
}

// Only stores the functions and calls none. The team functions look up sectionServices when they
// run, so the services may be filled after this.
void addSectionDeps(tui::Deps& d) {
  d.GuardStatus = tuiGuardStatus;
  d.GuardReport = tuiGuardReport;
  d.GuardRules = tuiGuardRules;
  d.GuardRuleIDs = tuiGuardRuleIDs;
  d.GuardCheck = tuiGuardCheck;
  d.GuardAllow = tuiGuardAllow;
  d.GuardPacks = tuiGuardPacks;
  d.GuardAddPack = tuiGuardAddPack;
  d.GuardInit = tuiGuardInit;
  d.GuardInstall = tuiGuardInstall;
  d.GuardSync = tuiGuardSync;
  d.GuardSetup = tuiGuardSetup;
  d.TeamStatus = tuiTeamStatus;
  d.TeamState = tuiTeamState;
  d.TeamJoin = tuiTeamJoin;
  d.TeamLeave = tuiTeamLeave;
  d.TeamDecisions = tuiTeamDecisions;
  d.TeamRules = tuiTeamRules;
  d.VelmoraDashboard = tuiVelmoraDashboard;
  d.VelmoraSetupCmd = tuiVelmoraSetupCmd;
  d.VelmoraSetupCheck = tuiVelmoraSetupCheck;
  d.TelemetryStatus = tuiTelemetryStatus;
  d.TelemetryOnCmd = tuiTelemetryOnCmd;
  d.TelemetryOff = tuiTelemetryOff;
  d.FeedbackReasons = tuiFeedbackReasons;
  d.Feedback = tuiFeedback;
  // Counterpart of tuiHandoffCommand: takes the same PreparedChild once the child has finished
  // writing.
  d.HandoffOutcome = tuiHandoffOutcome;
  d.VaelaStatus = tuiVaelaStatus;
  d.VaelaConnect = tuiVaelaConnect;
  d.VaelaReport = tuiVaelaReport;
  d.ZXM = tuiZXM;
  d.Init = tuiInit;
  d.AuthRefresh = tuiAuthRefresh;
}

}  // namespace uicmd
