/*
 * Builds the guard cards and the lists of rule ids and packs. Cards that read state resolve the
 * home folder, check that their service is filled, and wrap its text or document and JSON into the
 * result. Cards that change something mostly let a service print into tuiText, which turns the
 * text or the error into the card. Setup is the exception: it chains a team step and a settings
 * step, and stops at the first that fails.
 */
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <algorithm>

#include "cli/tui_runner.h"
#include "guard/check.h"
#include "guard/human.h"
#include "guard/packs.h"
#include "guard/report.h"
#include "guard/rules.h"
#include "guard/sync.h"
#include "guard/team.h"
#include "lib/text.h"

namespace uicmd {

tui::ActionResult tuiGuardStatus(tui::Ctx) {
  const std::string title = "Guard status";
  tui::ActionResult r;
  std::string home;
  // sectionHome either fills home or puts the error card into r, so on failure r is returned as it
  // stands.
  if (!sectionHome(title, home, r)) return r;
  const SectionServices& s = sectionServices();
  if (!s.guardStatus) return sectionUnavailable(title);
  guardStatusView v = s.guardStatus(home, sectionEffects().cwd(), sectionEffects().now());
  r.Title = title;
  r.OK = true;
  r.Body = sectionClean(v.text);
  r.Data = sectionJSON(v.json);
  // Joining comes first: a hook without the team's rules enforces only the defaults.
  if (!guard::LoadTeam(home)) {
    r.Hint = "Join your team to apply its rules here.";
    r.Goto = "teamjoin";
  } else if (!v.hooked) {
    r.Hint = "No agent runs the guard yet: install its hooks.";
    r.Goto = "guardinstall";
  }
  return r;
}

tui::ActionResult tuiGuardReport(tui::Ctx, tui::Duration period) {
  const std::string title = "Guard report";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  if (!sectionServices().guardReport) return sectionUnavailable(title);
  // The period is counted back from the present instant and not from midnight: 24 hours asked for
  // at 15:00 UTC start at 15:00 UTC the day before. The same start goes to ReadEvents and
  // BuildReport, which keeps the events and the reported span in step.
  lib::Time since = sectionEffects().now().Add(-period);
  auto events = guard::ReadEvents(home, since);
  if (!events) return cli::tuiErrorResult(title, events.error(), "");
  docWithJSON d = sectionServices().guardReport(guard::BuildReport(*events, since));
  r.Title = title;
  r.OK = true;
  r.Doc = sectionDoc(std::move(d.doc));
  r.Data = sectionJSON(d.json);
  return r;
}

namespace {

// The rules depend on the home folder and on the repository around the current folder, so the
// result can change with the folder. The rules card and the id list share this loader so that they
// work from the same rules.
lib::Result<guard::Config> loadGuardRules(const std::string& home) {
  return guard::Load(home, guard::RepoRoot(sectionEffects().cwd()));
}

}  // namespace

tui::ActionResult tuiGuardRules(tui::Ctx) {
  const std::string title = "Guard rules";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  if (!sectionServices().guardRules) return sectionUnavailable(title);
  auto cfg = loadGuardRules(home);
  if (!cfg) return cli::tuiErrorResult(title, cfg.error(), "");
  docWithJSON d = sectionServices().guardRules(*cfg, sectionEffects().now());
  r.Title = title;
  r.OK = true;
  r.Doc = sectionDoc(std::move(d.doc));
  r.Data = sectionJSON(d.json);
  return r;
}

// There is no way to report an error here: a missing home and rules that do not load both give an
// empty list.
std::vector<std::string> tuiGuardRuleIDs() {
  auto home = sectionEffects().home();
  if (!home) return {};
  auto cfg = loadGuardRules(*home);
  if (!cfg) return {};
  std::vector<std::string> ids;
  for (const guard::Rule& rule : cfg->rules) ids.push_back(rule.id);
  // unique drops only equal neighbours, so the sort has to come first: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

tui::ActionResult tuiGuardCheck(tui::Ctx, const std::string& command) {
  const std::string title = "Check a command";
  const SectionServices& s = sectionServices();
  if (!s.writeGuardCheck) return sectionUnavailable(title);
  // Only evaluated, never run.
  tui::ActionResult r = tuiText(title, [&](lib::Writer& w) { return s.writeGuardCheck(w, command); });
  // The JSON is an extra. When its service is empty or fails, the card stays OK and merely has no
  // Data.
  if (r.OK && s.guardCheckJSON) {
    if (auto json = s.guardCheckJSON(command)) r.Data = sectionJSON(*json);
  }
  return r;
}

tui::ActionResult tuiGuardAllow(tui::Ctx, const tui::GuardAllowOpts& o) {
  const std::string title = "Allow an exception";
  const SectionServices& s = sectionServices();
  if (!s.guardAllow) return sectionUnavailable(title);
  // Nothing is checked beforehand; a refusal comes back as the service's error and tuiText makes
  // the error card of it.
  return tuiText(title, [&](lib::Writer& w) { return s.guardAllow(w, o.Rule, o.For, o.Repo, o.Branch, o.Path, o.Note); });
}

std::vector<tui::Choice> tuiGuardPacks() {
  std::vector<tui::Choice> out;
  for (const guard::Pack& p : guard::Packs()) out.push_back({p.name, p.summary});
  // Sorting by name keeps the choices in a steady order, whatever order Packs lists them in.
  std::sort(out.begin(), out.end(), [](const tui::Choice& a, const tui::Choice& b) { return a.Value < b.Value; });
  return out;
}

tui::ActionResult tuiGuardAddPack(tui::Ctx, const std::string& pack, bool to_repo) {
  const std::string title = "Add a rule pack";
  const SectionServices& s = sectionServices();
  if (!s.guardAddPack) return sectionUnavailable(title);
  return tuiText(title, [&](lib::Writer& w) { return s.guardAddPack(w, pack, to_repo); });
}

tui::ActionResult tuiGuardInit(tui::Ctx, const std::string& rules_file) {
  const std::string title = "Create your rules file";
  const SectionServices& s = sectionServices();
  if (!s.guardInit) return sectionUnavailable(title);
  return tuiText(title, [&](lib::Writer& w) { return s.guardInit(w, rules_file); });
}

tui::ActionResult tuiGuardInstall(tui::Ctx, const tui::GuardInstallOpts& o) {
  const std::string title = "Install guard hooks";
  const SectionServices& s = sectionServices();
  if (!s.guardInstall) return sectionUnavailable(title);
  // Anything but on or off keeps what the settings file already has.
  std::optional<bool> intent;
  // Unset is a third state beside true and false, so "off" and an empty text reach the service as
  // different requests.
  if (o.Intent == "on") intent = true;
  if (o.Intent == "off") intent = false;
  return tuiText(title, [&](lib::Writer& w) {
    // The hint speaks of the card's Write switch, because a command-line flag would mean nothing
    // to someone using the interface.
    return s.guardInstall(w, o.Host, o.Project, o.Write, intent, "turn Write on");
  });
}

tui::ActionResult tuiGuardSync(tui::Ctx ctx) {
  const std::string title = "Team sync";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  // Asked before syncing, so that a machine outside a team gets a card leading to the join form
  // instead of a failed sync.
  if (!guard::LoadTeam(home)) {
    r.Title = title;
    r.ErrText = "Not in a team";
    r.Hint = "Join your team first.";
    r.Goto = "teamjoin";
    return r;
  }
  return tuiText(title, [&](lib::Writer& w) -> lib::Error {
    // TeamSync returns its summary instead of printing it, so it is written to w with a line end
    // for tuiText to show.
    auto summary = guard::TeamSync(ctx, home);
    if (!summary) return summary.error();
    return w.Write(*summary + "\n");
  });
}

// Syncs or joins the team, then updates the Claude Code settings. The order matters: a failed team
// step returns before the settings file is touched. The check for a person comes ahead of
// everything, so an agent's shell gets the refusal and causes no change.
tui::ActionResult tuiGuardSetup(tui::Ctx ctx) {
  const std::string title = "Set up guard";
  tui::ActionResult r;
  r.Title = title;
  if (!sectionEffects().human()) {
    r.ErrText = guard::ErrNotAPerson().Message();
    return r;
  }
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  const SectionServices& s = sectionServices();
  // All three services are required up front; otherwise setup could join a team and only then find
  // that it cannot write the settings.
  if (!s.joinTeam || !s.writeClaudeSettings || !s.claudeIntentOn) return sectionUnavailable(title);
  std::string body;
  if (guard::LoadTeam(home)) {
    auto summary = guard::TeamSync(ctx, home);
    if (!summary) {
      r.ErrText = "Team sync failed";
      r.Body = sectionClean(summary.error().Message());
      r.Hint = "Check you are signed in, then try again.";
      r.Goto = "login";
      return r;
    }
    body = *summary + "\n";
  } else {
    auto summary = s.joinTeam(ctx, home, "", "");
    if (!summary) {
      r.ErrText = "Could not join your team";
      r.Body = sectionClean(summary.error().Message());
      r.Hint = "Sign in, then try again.";
      r.Goto = "login";
      return r;
    }
    body = *summary + "\n";
  }
  auto exe = sectionEffects().executable();
  if (!exe) {
    r.ErrText = sectionClean(exe.error().Message());
    return r;
  }
  const std::string settings = home + "/.claude/settings.json";
  // The intent setting is read from the same file that is about to be written and handed back, so
  // setup keeps the choice already made there.
  auto merged = s.writeClaudeSettings(settings, *exe, s.claudeIntentOn(settings), false);
  if (!merged) {
    r.ErrText = "Could not update Claude Code settings";
    // The team step has taken effect by now, so its summary stays in front of the error to show
    // how far setup got.
    r.Body = sectionClean(body + merged.error().Message());
    return r;
  }
  r.OK = true;
  r.Body = sectionClean(body + *merged);
  return r;
}

}  // namespace uicmd
