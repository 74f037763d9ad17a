// The section hubs (Velmora with its Guard, Team and Token telemetry hubs, ZXM Schema,
// Connect with Vaela): their page and keys, and what each of their items opens.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tui/model.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// The item table. A key that is not here is not a section item; the hub table names
// the rows, this one what they do.
const std::vector<sectionItem>& sectionItems() {
  using K = sectionKind;
  // Each row reads key, kind, title, prompt, verb, keep, service. The service is a getter that
  // picks a ResultFn out of Deps, so the table holds no service itself. Form and Decisions rows
  // leave it null, and the code for those kinds does not call it. The table is built once and
  // stays in place, which lets a pending question keep a pointer to its row.
  static const std::vector<sectionItem> items = {
      {"init", K::Form, "Init", "", "", "", nullptr},
      {"zxmcatalog", K::Form, "Catalog", "", "", "", nullptr},
      {"zxminit", K::Form, "Init", "", "", "", nullptr},
      {"zxmvalidate", K::Form, "Validate", "", "", "", nullptr},
      {"zxmdiff", K::Form, "Diff", "", "", "", nullptr},
      {"zxmpublish", K::Form, "Publish", "", "", "", nullptr},
      {"zxmpull", K::Form, "Pull", "", "", "", nullptr},
      {"velmorasetup", K::Form, "Set up Velmora", "", "", "", nullptr},
      {"velmoracheck", K::Action, "Velmora setup check", "", "", "",
       [](const Deps& d) { return d.VelmoraSetupCheck; }},
      {"velmora", K::Action, "Velmora dashboard", "", "", "", [](const Deps& d) { return d.VelmoraDashboard; }},
      {"feedback", K::Form, "Feedback on an edit", "", "", "", nullptr},
      {"guardstatus", K::Action, "Guard status", "", "", "", [](const Deps& d) { return d.GuardStatus; }},
      {"guardreport", K::Form, "Report", "", "", "", nullptr},
      {"guardrules", K::Action, "Guard rules", "", "", "", [](const Deps& d) { return d.GuardRules; }},
      {"guardcheck", K::Form, "Check a command", "", "", "", nullptr},
      {"guardallow", K::Form, "Allow an exception", "", "", "", nullptr},
      {"guardpack", K::Form, "Add a rule pack", "", "", "", nullptr},
      {"guardinstall", K::Form, "Install hooks", "", "", "", nullptr},
      {"guardinit", K::Form, "Create rules file", "", "", "", nullptr},
      {"guardsetup", K::AskCancellable, "Set up guard", "Join your team and hook settings.json?", "Set up", "Not now",
       [](const Deps& d) { return d.GuardSetup; }},
      {"teamstatus", K::Action, "Team status", "", "", "", [](const Deps& d) { return d.TeamStatus; }},
      {"teamrules", K::Action, "Team rules", "", "", "", [](const Deps& d) { return d.TeamRules; }},
      {"teamsync", K::Cancellable, "Team sync", "", "", "", [](const Deps& d) { return d.GuardSync; }},
      {"teamjoin", K::Form, "Join", "", "", "", nullptr},
      {"teamdecisions", K::Decisions, "Share decisions", "", "", "", nullptr},
      {"teamleave", K::AskAction, "Leave team", "Leave your team? Its rules stop applying here", "Leave", "Stay",
       [](const Deps& d) { return d.TeamLeave; }},
      {"telemetrystatus", K::Action, "Token telemetry", "", "", "", [](const Deps& d) { return d.TelemetryStatus; }},
      {"telemetryon", K::Handoff, "Turn on token telemetry", "Turn on telemetry? It asks you first", "Continue",
       "Not now", [](const Deps& d) { return d.TelemetryStatus; }},
      {"telemetryoff", K::AskCancellable, "Turn off token telemetry", "Turn off telemetry and revoke it?", "Turn off",
       "Keep it", [](const Deps& d) { return d.TelemetryOff; }},
      {"vaelastatus", K::Action, "Connect with Vaela", "", "", "", [](const Deps& d) { return d.VaelaStatus; }},
      {"vaelaconnect", K::Form, "Connect an agent", "", "", "", nullptr},
      {"vaeladisconnect", K::Form, "Disconnect an agent", "", "", "", nullptr},
      {"vaelareport", K::Action, "Test report", "", "", "", [](const Deps& d) { return d.VaelaReport; }},
      {"authrefresh", K::Cancellable, "Refresh sign-in", "", "", "", [](const Deps& d) { return d.AuthRefresh; }},
  };
  return items;
}

// Wraps a result that is already known in a job, so a refusal reaches the screen by the same
// actionDoneMsg as a service's answer. The job holds its own copy of the result.
Job fixedResultJob(ActionResult r) {
  return Job([r] { return Msg(actionDoneMsg{r, 0}); });
}

Cmd startSectionCancellable(Model& m, const std::string& title, int back, ResultFn fn) {
  // The job and its cancel are made as a pair and must be passed on together. An empty fn is not
  // caught here: it ends on a card that names the title, such as "Refresh sign-in is not
  // available".
  auto [job, cancel] = runCancellableResult(title, std::move(fn));
  return startCancellableAction(m, title, back, std::move(job), std::move(cancel));
}

// A form item whose form is not in this build ends on a card, as an absent service does.
Cmd openSectionForm(Model& m, const sectionItem& it, int back) {
  // On true the form is already open in m and there is no command to run. On false a card follows,
  // for the Validate item "Validate is not available".
  if (openSectionItemForm(m, it.key, back)) return {};
  ActionResult r;
  r.Title = it.title;
  r.ErrText = it.title + " is not available";
  return startActionBack(m, it.title, back, fixedResultJob(std::move(r)));
}

// The question before an action; its yes runs the service the model holds then, and
// comes back to the view that was current when it was asked.
void askSection(Model& m, const sectionItem& it, int back) {
  const sectionItem* item = &it;
  m.ix.confirm = inlineConfirm{it.prompt, it.verb, it.keep,
                               std::make_shared<ModelStep>([item, back](Model x) -> std::pair<Model, Cmd> {
                                 ResultFn fn = item->service(x.deps());
                                 // Both kinds ask first; they differ in whether the running action
                                 // can be stopped. For example, telemetryoff gets a cancel and
                                 // teamleave does not.
                                 Cmd c = item->kind == sectionKind::AskCancellable
                                             ? startSectionCancellable(x, item->title, back, std::move(fn))
                                             : startActionBack(x, item->title, back, runActionResult(std::move(fn)));
                                 return {std::move(x), std::move(c)};
                               })};
}

// The first hub in the fixed order that lists the key.
const hubDef* owningHub(const std::string& key) {
  for (const auto& h : hubTable())
    for (const auto& it : h.Items)
      if (it.Key == key) return &h;
  return nullptr;
}

}  // namespace

// Matches the whole key, case included, so "INIT" finds nothing. The pointer stays good for the
// life of the program; null means the key is not a section item.
const sectionItem* findSectionItem(std::string_view key) {
  for (const auto& it : sectionItems())
    if (it.key == key) return &it;
  return nullptr;
}

// A result opened from another result takes over that one's back view. With nav.view alone it
// would be given kAction, the view it is itself shown in, as its place to return to.
int sectionBack(const Model& m) { return m.nav.view == kAction ? m.act.actionBack : m.nav.view; }

Job shareDecisionsJob(const Deps& d, bool in_team, bool share) {
  ActionResult r;
  r.Title = "Share decisions";
  // The team is checked before the service, so someone outside a team is pointed to the join form
  // even when the service is absent too. share plays no part in this answer.
  if (!in_team) {
    r.ErrText = "Not in a team";
    r.Hint = "Join your team first: Velmora › Team › Join.";
    r.Goto = "teamjoin";
    return fixedResultJob(std::move(r));
  }
  if (!d.TeamDecisions) {
    r.ErrText = "Share decisions is not available";
    return fixedResultJob(std::move(r));
  }
  // The job may run after d is gone, so it takes its own copy of the service.
  auto fn = d.TeamDecisions;
  // A default stop_token can never be asked to stop, so this job cannot be cancelled.
  return Job([fn, share] { return Msg(actionDoneMsg{fn(std::stop_token{}, share), 0}); });
}

Cmd confirmTeamDecisions(Model& m, int back) {
  const Deps& d = m.deps();
  // Without a TeamState service the user counts as outside a team, which leads to the card and not
  // to a question.
  const auto [inTeam, shared] = d.TeamState ? d.TeamState() : std::pair<bool, bool>{false, false};
  if (!inTeam) return startActionBack(m, "Share decisions", back, shareDecisionsJob(d, false, false));
  // The switch flips what was true when the question was put up.
  const bool share = !shared;
  m.ix.confirm = inlineConfirm{
      shared ? "Stop sharing guard interventions with Velmora?" : "Share each guard intervention with Velmora?",
      shared ? "Stop sharing" : "Share", "Not now",
      std::make_shared<ModelStep>([back, share](Model x) -> std::pair<Model, Cmd> {
        // The question is only put to someone in a team, so true is passed and TeamState is not
        // read again. If sharing was on when asked, share is false and the yes turns it off.
        Cmd c = startActionBack(x, "Share decisions", back, shareDecisionsJob(x.deps(), true, share));
        return {std::move(x), std::move(c)};
      })};
  return {};
}

std::pair<Model, Cmd> openSectionScreen(Model m, const std::string& key, bool* handled) {
  const sectionItem* it = findSectionItem(key);
  *handled = it != nullptr;
  if (!it) return {std::move(m), Cmd{}};
  // Read before the switch, since starting an action moves nav.view to kAction.
  const int back = sectionBack(m);
  Cmd c;
  switch (it->kind) {
    case sectionKind::Form:
      c = openSectionForm(m, *it, back);
      break;
    case sectionKind::Action:
      c = startActionBack(m, it->title, back, runActionResult(it->service(m.deps())));
      break;
    case sectionKind::Cancellable:
      c = startSectionCancellable(m, it->title, back, it->service(m.deps()));
      break;
    case sectionKind::AskAction:
    case sectionKind::AskCancellable:
      askSection(m, *it, back);
      break;
    case sectionKind::Decisions:
      c = confirmTeamDecisions(m, back);
      break;
    case sectionKind::Handoff: {
      handoff h;
      h.Prompt = it->prompt;
      h.Verb = it->verb;
      h.Title = it->title;
      h.Cmd = m.deps().TelemetryOnCmd;
      // Here the row's service is the status check given as After, not the command that turns
      // telemetry on. The row's keep text is not passed on, so changing it in the table does not
      // change this question.
      h.After = it->service(m.deps());
      h.Hint = "Restart Claude Code to start sending.";
      confirmHandoff(m, h);
      break;
    }
  }
  return {std::move(m), std::move(c)};
}

std::pair<Model, Cmd> openSection(Model m, const std::string& key, bool* opened) {
  // Remembers the question that was up before the call, as m is moved away. Holding the pointer
  // also keeps that step alive, so a new step cannot get the same address and be taken for the old
  // one.
  const std::shared_ptr<ModelStep> asked = m.ix.confirm ? m.ix.confirm->run : nullptr;
  auto [next, cmd] = openSectionScreen(std::move(m), key, opened);
  if (!*opened) return {std::move(next), std::move(cmd)};
  const hubDef* owner = owningHub(key);
  if (!owner) return {std::move(next), std::move(cmd)};
  const std::string hub = owner->Key;
  // Set after the screen is opened, because starting a result clears it.
  next.hubs.screenHub = hub;
  // A yes starts a new result screen, which forgets the hub: the step puts it back.
  if (next.ix.confirm && next.ix.confirm->run && next.ix.confirm->run != asked) {
    // The original step is taken out first: the wrapper replaces it in the same place and must
    // still be able to call it.
    auto inner = next.ix.confirm->run;
    next.ix.confirm->run = std::make_shared<ModelStep>([inner, hub](Model x) -> std::pair<Model, Cmd> {
      auto [y, c] = (*inner)(std::move(x));
      y.hubs.screenHub = hub;
      return {std::move(y), std::move(c)};
    });
  }
  return {std::move(next), std::move(cmd)};
}

std::string viewHubScreen(const Model& m) {
  const hubDef* h = findHub(m.hubs.hubID);
  // This return also protects the lookup of the focused row below, which needs at least one item.
  if (!h || h->Items.empty()) return pageHeader(m, "Menu", "");
  const int n = static_cast<int>(h->Items.size());
  const int cur = hubCursor(m, n);
  std::vector<menuRow> rows;
  rows.reserve(h->Items.size());
  for (const auto& it : h->Items) rows.push_back({findHub(it.Key) ? it.Label + " ›" : it.Label, it.Desc});
  std::vector<std::string> lines = {pageHeader(m, h->Title, h->Sub), ""};
  for (auto& l : menuLines(m, rows, cur, true)) lines.push_back(std::move(l));
  const hubItem& focused = h->Items[static_cast<std::size_t>(cur)];
  if (!focused.Cmd.empty()) {
    const ui::Painter& p = painterOf(m.look.theme);
    const int content = std::max(m.nav.width - 4, 20);
    lines.emplace_back();
    // Eleven columns are held back, nine of them for the label. At width 30 content is 26 and the
    // command gets 15; at width 20 content is raised to 20, leaving 9, which the last floor lifts
    // to 10.
    lines.push_back(p.Faint("same as  ") + p.Text(ui::Truncate(focused.Cmd, std::max(content - 11, 10))));
  }
  lines.emplace_back();
  lines.push_back(keysLine("enter  select  ·  y  copy command  ·  esc  back"));
  return joinLines(lines);
}

Cmd handleHub(Model& m, const std::string& k) {
  const hubDef* h = findHub(m.hubs.hubID);
  const std::vector<hubItem> none;
  const std::vector<hubItem>& items = h ? h->Items : none;
  // Must come before svcCursor is used: a cursor left by another hub is dropped here, and the y
  // branch indexes the items with it directly.
  claimHubCursor(m, static_cast<int>(items.size()));
  if (k == "y") {
    if (items.empty()) return {};
    const hubItem& it = items[static_cast<std::size_t>(m.hubs.svcCursor)];
    if (!it.Cmd.empty()) m.nav.notice = copyText(m, it.Cmd, "the command");
    return {};
  }
  hubPick pick = hubKeys(m, items, k);
  if (pick.quit) {
    stopAll(m);
    return termui::Quit();
  }
  if (pick.key.empty()) return {};
  // A row can be a sub-hub as well as an item, so the key goes through handleBoot and not straight
  // to openSection.
  if (pick.key != "back") return handleBoot(m, pick.key, {});
  if (h && !h->Parent.empty()) {
    const std::string left = h->Key;
    m.nav.view = kSectionHub;
    m.hubs.hubID = h->Parent;
    m.hubs.screenHub.clear();
    // The row that led here gets the cursor back: leaving Guard, the third row of Velmora, gives
    // 2. If the parent does not list this hub, the first row is used.
    int at = 0;
    if (const hubDef* parent = findHub(h->Parent)) {
      for (std::size_t i = 0; i < parent->Items.size(); ++i)
        if (parent->Items[i].Key == left) at = static_cast<int>(i);
    }
    m.hubs.svcCursor = at;
    // Owner and hub are written along with the cursor; otherwise the next claimHubCursor would
    // take it for another hub's and drop it.
    m.hubs.svcOwner = kSectionHub;
    m.hubs.svcHub = h->Parent;
    return {};
  }
  // Only the view changes, so the home screen keeps its own cursor. An unknown hub ends here too.
  m.nav.view = kHome;
  return {};
}

}  // namespace tui
