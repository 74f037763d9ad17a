/*
 * Builds the cards of the team section: status, joining, leaving, sharing decisions and the rule
 * list. Outside effects such as the home folder come from sectionEffects, and the team services
 * from sectionServices, whose entries may be empty and are tested before use. Joining, leaving and
 * sharing run inside tuiText, which makes a card of what they print or of their error; status and
 * rules fill their cards directly.
 */
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/tui_runner.h"
#include "guard/human.h"
#include "guard/team.h"

namespace uicmd {

tui::ActionResult tuiTeamStatus(tui::Ctx) {
  const std::string title = "Team status";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  if (!sectionServices().teamLink) return sectionUnavailable(title);
  std::optional<guard::TeamConfig> team = guard::LoadTeam(home);
  // The flag tells the service whether the config is real: without a team it gets false and a
  // default TeamConfig.
  auto [text, json] = sectionServices().teamLink(team.has_value(), team.value_or(guard::TeamConfig{}));
  r.Title = title;
  r.OK = true;
  r.Body = sectionClean(text);
  r.Data = sectionJSON(json);
  // Having no team is still an OK result; the card only gains a hint and a jump to the join
  // screen.
  if (!team) {
    r.Hint = "Join your team to apply its rules here.";
    r.Goto = "teamjoin";
  }
  return r;
}

// The first value says whether a team is joined, the second whether decisions are shared. A home
// folder that cannot be found reads the same as no team.
std::pair<bool, bool> tuiTeamState() {
  auto home = sectionEffects().home();
  if (!home) return {false, false};
  std::optional<guard::TeamConfig> team = guard::LoadTeam(*home);
  if (!team) return {false, false};
  return {true, team->ShareDecisions};
}

tui::ActionResult tuiTeamJoin(tui::Ctx ctx, const std::string& org, const std::string& api_base) {
  const std::string title = "Join your team";
  const SectionServices& s = sectionServices();
  if (!s.joinTeam) return sectionUnavailable(title);
  // tuiText runs the lambda before it returns, so capturing by reference is fine. The human check
  // comes first, so a refusal happens before joinTeam is called.
  return tuiText(title, [&](lib::Writer& w) -> lib::Error {
    if (!sectionEffects().human()) {
      return cli::NewUserError("KQ-GUARD-HUMAN", "Only you can change what the guard enforces.")
          .WithDetail("tessarin guard team join applies your team's rules, so it refuses to run from an agent's "
                      "shell.")
          .WithHint(guard::NotAPersonHint())
          .WithCause(guard::ErrNotAPerson());
    }
    auto home = sectionEffects().home();
    if (!home) return home.error();
    auto summary = s.joinTeam(ctx, *home, org, api_base);
    if (!summary) return summary.error();
    return w.Write(*summary + "\n");
  });
}

// The service prints into tuiText's buffer; if it prints nothing, the card reads "Leave team
// complete."
tui::ActionResult tuiTeamLeave(tui::Ctx) {
  const std::string title = "Leave team";
  const SectionServices& s = sectionServices();
  if (!s.leaveTeam) return sectionUnavailable(title);
  return tuiText(title, [&](lib::Writer& w) { return s.leaveTeam(w); });
}

tui::ActionResult tuiTeamDecisions(tui::Ctx, bool share) {
  const std::string title = "Share decisions";
  const SectionServices& s = sectionServices();
  if (!s.shareDecisions) return sectionUnavailable(title);
  return tuiText(title, [&](lib::Writer& w) { return s.shareDecisions(w, share); });
}

tui::ActionResult tuiTeamRules(tui::Ctx) {
  const std::string title = "Team rules";
  tui::ActionResult r;
  std::string home;
  if (!sectionHome(title, home, r)) return r;
  r.Title = title;
  auto rules = guard::TeamRules(home);
  if (!rules) {
    r.ErrText = sectionClean(rules.error().Message());
    return r;
  }
  if (rules->empty()) {
    r.OK = true;
    r.Body = "No team rules on this machine. Join your team under Velmora › Team › Join; admins edit the rules at " +
             velmoraAgentsPage() + "\n";
    return r;
  }
  // "stop" before "ask": the strongest verdicts lead.
  std::vector<guard::Rule> sorted = *rules;
  // Verdicts compare as strings in descending order, so "stop" leads "ask" by spelling alone; a
  // new verdict would be placed by its letters, not its strength. The stable sort keeps the given
  // order within one verdict.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const guard::Rule& a, const guard::Rule& b) { return a.verdict > b.verdict; });
  std::string body;
  for (const guard::Rule& rule : sorted) {
    std::string verdict = rule.verdict + (rule.shadow ? " (shadow)" : "");
    // Six columns and a space put the id in column eight, and the seven-space indent lines the
    // text up under it. "stop (shadow)" is wider than six and pushes its id to the right.
    body += fmt::format("{:<6} {}\n       {}\n", verdict, rule.id, rule.say);
  }
  body += "\nRead-only here; admins edit them at " + velmoraAgentsPage() + "\n";
  r.OK = true;
  r.Body = sectionClean(body);
  return r;
}

}  // namespace uicmd
