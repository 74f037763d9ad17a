/*
 * Provides the Velmora actions: opening the dashboard, preparing child commands, checking setup,
 * showing or stopping telemetry, and sending feedback. The actions that show a card directly call
 * a service slot and wrap its blocks, while setup and turning telemetry on only build a command
 * for the caller to run. Slots may be empty, so each is tested before its call. Feedback goes
 * through tuiText, which hands the service a writer for its output.
 */
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <algorithm>

#include "cli/tui_runner.h"
#include "lib/text.h"

namespace uicmd {

tui::ActionResult tuiVelmoraDashboard(tui::Ctx) {
  const std::string url = velmoraAgentsPage();
  // The opener reports its own failure; the card says what was asked for.
  sectionEffects().open_browser(url);
  tui::ActionResult r;
  r.Title = "Velmora dashboard";
  r.OK = true;
  r.Body = "Opening " + url + "\nTeam totals, your own numbers, and (for admins) the team rules editor.\n";
  return r;
}

lib::Result<tui::PreparedChild> tuiVelmoraSetupCmd(const std::vector<std::string>& flags) {
  std::vector<std::string> args{"velmora", "setup"};
  // Flags follow the two fixed words in the order given, so a flag and its value stay next to each
  // other.
  args.insert(args.end(), flags.begin(), flags.end());
  return tuiHandoffCommand(args);
}

lib::Result<tui::PreparedChild> tuiTelemetryOnCmd() { return tuiHandoffCommand({"velmora", "telemetry", "on"}); }

tui::ActionResult tuiVelmoraSetupCheck(tui::Ctx ctx) {
  const std::string title = "Velmora setup check";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  if (!sectionServices().setupCheck) return sectionUnavailable(title);
  auto [doc, ok] = sectionServices().setupCheck(ctx, home);
  r.Title = title;
  r.OK = true;  // the report marks what is missing itself
  r.Doc = sectionDoc(std::move(doc));
  // Missing steps change only the hint; the card stays OK because the check itself ran.
  if (!ok) r.Hint = "Choose Set up Velmora to set up what is missing.";
  return r;
}

tui::ActionResult tuiTelemetryStatus(tui::Ctx ctx) {
  const std::string title = "Token telemetry";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  const SectionServices& s = sectionServices();
  // Both slots are needed, because the credential lookup decides the fetch argument of the status
  // call.
  if (!s.telemetryStatus || !s.telemetryCredential) return sectionUnavailable(title);
  // Without a stored credential there is nothing to ask the service for.
  bool fetch = s.telemetryCredential(home);
  r.Title = title;
  r.OK = true;
  // The status service is called either way; with fetch false it still supplies the blocks to
  // show.
  r.Doc = sectionDoc(s.telemetryStatus(ctx, home, fetch));
  return r;
}

tui::ActionResult tuiTelemetryOff(tui::Ctx ctx) {
  const std::string title = "Turn off token telemetry";
  if (!sectionServices().telemetryOff) return sectionUnavailable(title);
  auto blocks = sectionServices().telemetryOff(ctx);
  if (!blocks) return cli::tuiErrorResult(title, blocks.error(), "");
  tui::ActionResult r;
  r.Title = title;
  r.OK = true;
  r.Doc = sectionDoc(std::move(*blocks));
  return r;
}

// Turns the service's reason codes into the spelling used on the command line, so OUT_OF_SCOPE
// would become out-of-scope. An empty slot gives an empty list, not an error.
std::vector<tui::Choice> tuiFeedbackReasons() {
  std::vector<tui::Choice> out;
  if (!sectionServices().feedbackReasons) return out;
  for (const auto& [code, help] : sectionServices().feedbackReasons()) {
    std::string value = lib::AsciiLower(code);
    std::replace(value.begin(), value.end(), '_', '-');
    out.push_back({value, help});
  }
  // Sorting comes after the rewrite, so the order follows the values the user sees.
  std::sort(out.begin(), out.end(), [](const tui::Choice& a, const tui::Choice& b) { return a.Value < b.Value; });
  return out;
}

tui::ActionResult tuiFeedback(tui::Ctx ctx, const tui::FeedbackOpts& o) {
  // Only the exact, lower-case "reject" selects the reject title; "Reject" gets the accept title.
  // The verdict is passed on unchanged.
  const std::string title = o.Verdict == "reject" ? "Reject the edit" : "Accept the edit";
  if (!sectionServices().feedback) return sectionUnavailable(title);
  // The fields are filled by position, so this order must match the declaration of feedbackArgs;
  // swapping two strings would still compile.
  feedbackArgs args{o.Verdict, o.Reason, o.Decision, o.Ref, o.Issue, o.PR, o.Task, o.Session};
  return tuiText(title, [&](lib::Writer& w) { return sectionServices().feedback(ctx, w, args); });
}

}  // namespace uicmd
