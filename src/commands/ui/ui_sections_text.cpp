#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <unistd.h>

#include <climits>

#include "cli/tui_runner.h"
#include "config/config.h"
#include "config/paths.h"
#include "guard/human.h"
#include "lib/text.h"
#include "proc/browser.h"
#include "proc/proc.h"

namespace uicmd {

namespace {

std::string currentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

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

std::string sectionClean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string sectionJSON(const lib::json::Value& v) {
  if (v.is_null()) return {};
  return lib::json::Dump(v, lib::json::kIndented);
}

bool sectionHome(const std::string& title, std::string& home, tui::ActionResult& card) {
  auto h = sectionEffects().home();
  if (!h) {
    card = cli::tuiErrorResult(title, h.error(), "");
    return false;
  }
  home = *h;
  return true;
}

std::string sectionCleanLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      // A CSI sequence: kept only when it sets colours (the painter's own), else dropped.
      std::size_t j = i + 2;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) < 0x40) ++j;
      if (j < s.size() && s[j] == 'm') out.append(s.substr(i, j + 1 - i));
      i = j < s.size() ? j + 1 : j;
      continue;
    }
    if (c == 0x1b && i + 1 < s.size() && s[i + 1] == ']') {
      // An OSC string (titles, links, clipboard): up to BEL or ESC \.
      std::size_t j = i + 2;
      while (j < s.size() && s[j] != '\a' && !(s[j] == 0x1b && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
      i = j < s.size() ? j + (s[j] == '\a' ? 1 : 2) : j;
      continue;
    }
    if (c == '\t') {
      out.push_back('\t');
    } else if (c < 0x20 || c == 0x7f) {
      // other controls, a lone ESC included
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

namespace {

// A block whose lines are cleaned after rendering: documents built from files, the
// Vaela app's answers or a server's text reach the terminal without their controls.
struct cleanedBlock {
  ui::Block inner;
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
  if (err) return cli::tuiErrorResult(title, err, sectionClean(lib::TrimSpace(buf.str())));
  tui::ActionResult r;
  r.Title = title;
  r.OK = true;
  if (lib::TrimSpace(buf.str()).empty()) {
    r.Body = title + " complete.\n";
  } else {
    r.Body = sectionClean(buf.str());
  }
  return r;
}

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
  d.HandoffOutcome = tuiHandoffOutcome;
  d.VaelaStatus = tuiVaelaStatus;
  d.VaelaConnect = tuiVaelaConnect;
  d.VaelaReport = tuiVaelaReport;
  d.ZXM = tuiZXM;
  d.Init = tuiInit;
  d.AuthRefresh = tuiAuthRefresh;
}

}  // namespace uicmd
