/*
 * Checks the section hubs by placing a model on a chosen hub, pressing keys or calling the open
 * functions, and reading the model that comes out. Fake services answer with their own names, so a
 * wrong connection shows up as a wrong word. The item cases repeat the item table by hand, so a
 * title, question or service changed in one has to be changed in the other. Opening an action only
 * yields a command, so tests that need a service's answer run the function or job themselves.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/model.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::FakeSystem;
using testing::Key;
using testing::Rows;
using testing::Shows;
using testing::TestModel;

// Every service of the section items answers with its own name, so a test sees which
// one an item reaches.
ResultFn namedService(const std::string& name) {
  return [name](Ctx) {
    ActionResult r;
    r.OK = true;
    r.Body = name;
    return r;
  };
}

// Each service is named after its own field. TeamState, TeamDecisions and TelemetryOnCmd stay
// empty, so with these deps the user counts as outside a team and the decisions item ends on a
// card without asking.
Deps namedDeps() {
  Deps d;
  d.VelmoraSetupCheck = namedService("VelmoraSetupCheck");
  d.VelmoraDashboard = namedService("VelmoraDashboard");
  d.GuardStatus = namedService("GuardStatus");
  d.GuardRules = namedService("GuardRules");
  d.GuardSetup = namedService("GuardSetup");
  d.GuardSync = namedService("GuardSync");
  d.TeamStatus = namedService("TeamStatus");
  d.TeamRules = namedService("TeamRules");
  d.TeamLeave = namedService("TeamLeave");
  d.TelemetryStatus = namedService("TelemetryStatus");
  d.TelemetryOff = namedService("TelemetryOff");
  d.VaelaStatus = namedService("VaelaStatus");
  d.VaelaReport = namedService("VaelaReport");
  d.AuthRefresh = namedService("AuthRefresh");
  return d;
}

// Owner and hub are set together with the cursor, so that the hub page accepts the cursor as its
// own. A test that later changes only svcCursor therefore starts on that row.
Model onHub(Deps d, const std::string& hub) {
  Model m = TestModel(std::move(d));
  m.nav.view = kSectionHub;
  m.hubs.hubID = hub;
  m.hubs.svcHub = hub;
  m.hubs.svcOwner = kSectionHub;
  m.hubs.svcCursor = 0;
  return m;
}

// A message of another type gives an empty result, so a test fails on its expectations and not on
// a null pointer. The reference may point into msg: when msg is a temporary, copy what is needed
// in the same statement.
const actionDoneMsg& doneOf(const Msg& msg) {
  static const actionDoneMsg none;
  const actionDoneMsg* d = msg.As<actionDoneMsg>();
  return d ? *d : none;
}

using K = sectionKind;
// An empty service means the item must have no getter at all; otherwise it is the name the fake
// service has to answer with.
struct itemCase {
  std::string key;
  K kind;
  std::string title, prompt, verb, keep, service;
};

const std::vector<itemCase>& itemCases() {
  // Cases are looked up by key, so their order does not matter. A new item needs a row here as
  // well to be covered by the test below.
  static const std::vector<itemCase> cases = {
      {"init", K::Form, "Init", "", "", "", ""},
      {"zxmcatalog", K::Form, "Catalog", "", "", "", ""},
      {"zxminit", K::Form, "Init", "", "", "", ""},
      {"zxmvalidate", K::Form, "Validate", "", "", "", ""},
      {"zxmdiff", K::Form, "Diff", "", "", "", ""},
      {"zxmpublish", K::Form, "Publish", "", "", "", ""},
      {"zxmpull", K::Form, "Pull", "", "", "", ""},
      {"velmorasetup", K::Form, "Set up Velmora", "", "", "", ""},
      {"velmoracheck", K::Action, "Velmora setup check", "", "", "", "VelmoraSetupCheck"},
      {"velmora", K::Action, "Velmora dashboard", "", "", "", "VelmoraDashboard"},
      {"feedback", K::Form, "Feedback on an edit", "", "", "", ""},
      {"guardstatus", K::Action, "Guard status", "", "", "", "GuardStatus"},
      {"guardreport", K::Form, "Report", "", "", "", ""},
      {"guardrules", K::Action, "Guard rules", "", "", "", "GuardRules"},
      {"guardcheck", K::Form, "Check a command", "", "", "", ""},
      {"guardallow", K::Form, "Allow an exception", "", "", "", ""},
      {"guardpack", K::Form, "Add a rule pack", "", "", "", ""},
      {"guardinstall", K::Form, "Install hooks", "", "", "", ""},
      {"guardinit", K::Form, "Create rules file", "", "", "", ""},
      {"guardsetup", K::AskCancellable, "Set up guard", "Join your team and hook settings.json?", "Set up", "Not now",
       "GuardSetup"},
      {"teamstatus", K::Action, "Team status", "", "", "", "TeamStatus"},
      {"teamrules", K::Action, "Team rules", "", "", "", "TeamRules"},
      {"teamsync", K::Cancellable, "Team sync", "", "", "", "GuardSync"},
      {"teamjoin", K::Form, "Join", "", "", "", ""},
      {"teamdecisions", K::Decisions, "Share decisions", "", "", "", ""},
      {"teamleave", K::AskAction, "Leave team", "Leave your team? Its rules stop applying here", "Leave", "Stay",
       "TeamLeave"},
      {"telemetrystatus", K::Action, "Token telemetry", "", "", "", "TelemetryStatus"},
      {"telemetryon", K::Handoff, "Turn on token telemetry", "Turn on telemetry? It asks you first", "Continue",
       "Not now", "TelemetryStatus"},
      {"telemetryoff", K::AskCancellable, "Turn off token telemetry", "Turn off telemetry and revoke it?",
       "Turn off", "Keep it", "TelemetryOff"},
      {"vaelastatus", K::Action, "Connect with Vaela", "", "", "", "VaelaStatus"},
      {"vaelaconnect", K::Form, "Connect an agent", "", "", "", ""},
      {"vaeladisconnect", K::Form, "Disconnect an agent", "", "", "", ""},
      {"vaelareport", K::Action, "Test report", "", "", "", "VaelaReport"},
      {"authrefresh", K::Cancellable, "Refresh sign-in", "", "", "", "AuthRefresh"},
  };
  return cases;
}

TEST(SectionItems, EveryKeyOpensItsKindTitleAndService) {
  const Deps d = namedDeps();
  for (const auto& c : itemCases()) {
    SCOPED_TRACE(c.key);
    const sectionItem* it = findSectionItem(c.key);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->kind, c.kind);
    EXPECT_EQ(it->title, c.title);
    EXPECT_EQ(it->prompt, c.prompt);
    EXPECT_EQ(it->verb, c.verb);
    EXPECT_EQ(it->keep, c.keep);
    if (c.service.empty()) {
      EXPECT_EQ(it->service, nullptr);
    } else {
      ASSERT_NE(it->service, nullptr);
      // Two steps are checked: the getter picks a service out of the deps, then the call tells
      // which one it was. For teamsync the answer is GuardSync, not a service with the item's own
      // name.
      ResultFn fn = it->service(d);
      ASSERT_TRUE(fn);
      EXPECT_EQ(fn(std::stop_token{}).Body, c.service);
    }

    Model m = onHub(d, "velmorahub");
    // A row other than the first, so that a cursor set back to 0 by opening a question would be
    // noticed below.
    m.hubs.svcCursor = 2;
    bool handled = false;
    auto [next, cmd] = openSectionScreen(m, c.key, &handled);
    EXPECT_TRUE(handled);
    switch (c.kind) {
      case K::Form:
        // The pack form with no packs to offer shows its card at once; every other
        // form opens, and both come back to the hub.
        if (c.key == "guardpack" && next.nav.view == kAction) {
          EXPECT_EQ(next.act.actionBack, kSectionHub);
          break;
        }
        EXPECT_EQ(next.nav.view, kForm);
        EXPECT_EQ(next.forms.formBack, kSectionHub);
        EXPECT_TRUE(next.forms.form != nullptr);
        break;
      case K::Action:
      case K::Cancellable:
      case K::Decisions:
        // Decisions belongs in this group only because namedDeps has no TeamState: outside a team
        // the item starts its card at once. In a team it would ask first.
        EXPECT_EQ(next.nav.view, kAction);
        EXPECT_EQ(next.act.actionTitle, c.title);
        EXPECT_EQ(next.act.actionBack, kSectionHub);
        // A cancel is present for Cancellable and for no other kind here, which is how the screen
        // knows that the action can be stopped.
        EXPECT_EQ(static_cast<bool>(next.act.actionCancel), c.kind == K::Cancellable);
        EXPECT_TRUE(static_cast<bool>(cmd));
        break;
      case K::AskAction:
      case K::AskCancellable:
      case K::Handoff: {
        EXPECT_EQ(next.nav.view, kSectionHub) << "a question leaves the hub on screen";
        EXPECT_EQ(next.hubs.svcCursor, 2);
        ASSERT_TRUE(next.ix.confirm.has_value());
        EXPECT_EQ(next.ix.confirm->prompt, c.prompt);
        EXPECT_EQ(next.ix.confirm->verb, c.verb);
        EXPECT_EQ(next.ix.confirm->keep, c.keep);
        // The handoff's yes leads to a command instead of a result screen, so its check ends with
        // the question.
        if (c.kind == K::Handoff) break;
        Key(next, "y");
        EXPECT_EQ(next.nav.view, kAction);
        EXPECT_EQ(next.act.actionTitle, c.title);
        EXPECT_EQ(next.act.actionBack, kSectionHub);
        // Only after the yes do the two asking kinds differ: AskCancellable has a cancel,
        // AskAction has none.
        EXPECT_EQ(static_cast<bool>(next.act.actionCancel), c.kind == K::AskCancellable);
        break;
      }
    }
  }
}

TEST(SectionItems, EveryHubRowIsASubHubOrAnItemAndUnknownKeysAreLeftAlone) {
  // Guards against a hub row that leads nowhere: its key has to be found either as a hub or in the
  // item table.
  for (const auto& h : hubTable())
    for (const auto& it : h.Items)
      EXPECT_TRUE(findHub(it.Key) != nullptr || findSectionItem(it.Key) != nullptr) << h.Key << " " << it.Key;
  // These are near misses: beginnings of real keys, the empty key, a hub's key, and a real key in
  // the wrong case.
  for (const std::string key : {"zxm", "guard", "", "velmorahub", "INIT"}) {
    Model m = onHub(namedDeps(), "zxmhub");
    m.hubs.svcCursor = 3;
    // Starts as true, so the check below proves that openSection wrote false and did not just
    // leave the flag alone.
    bool handled = true;
    auto [next, cmd] = openSection(m, key, &handled);
    EXPECT_FALSE(handled) << key;
    EXPECT_FALSE(static_cast<bool>(cmd)) << key;
    EXPECT_EQ(next.nav.view, kSectionHub) << key;
    EXPECT_EQ(next.hubs.svcCursor, 3) << key;
    EXPECT_FALSE(next.ix.confirm.has_value()) << key;
  }
}

TEST(SectionItems, AbsentServicesEndOnTheirNotAvailableCards) {
  struct tc {
    std::string key, title, err;
  };
  // Plain actions keep the runner's fixed card; cancellable ones name their title.
  for (const auto& c : std::vector<tc>{{"guardstatus", "Action", "action is not available"},
                                       {"authrefresh", "Refresh sign-in", "Refresh sign-in is not available"}}) {
    const sectionItem* it = findSectionItem(c.key);
    ASSERT_NE(it, nullptr);
    // The getter works on empty deps too and returns an empty function; turning that into a card
    // is the runner's task.
    ResultFn fn = it->service(Deps{});
    EXPECT_FALSE(fn) << c.key;
    // Picks the runner by kind, as openSectionScreen does. Only the job is needed here, so the
    // cancel that comes with it is dropped.
    Job j = it->kind == K::Action ? runActionResult(fn) : runCancellableResult(it->title, fn).first;
    const ActionResult r = doneOf(j()).Result;
    EXPECT_EQ(r.Title, c.title);
    EXPECT_EQ(r.ErrText, c.err);
  }
}

TEST(SectionOpen, TheOwningHubPlacesTheScreenAndSurvivesTheYes) {
  Model m = onHub(namedDeps(), "guardhub");
  bool handled = false;
  auto [status, c1] = openSection(m, "guardstatus", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(status.hubs.screenHub, "guardhub");
  // The crumbs are built from screenHub, so a missing hub would show up here as a shorter or
  // different path.
  EXPECT_EQ(crumbsFor(status, "Guard status"),
            (std::vector<std::string>{"Cloud", "Velmora", "Guard", "Guard status"}));

  Model team = onHub(namedDeps(), "teamhub");
  team.hubs.svcCursor = 5;
  auto [asked, c2] = openSection(team, "teamleave", &handled);
  ASSERT_TRUE(asked.ix.confirm.has_value());
  // The yes starts a new result, which clears screenHub. The hub is still there afterwards only
  // because openSection wrapped the step.
  Key(asked, "y");
  EXPECT_EQ(asked.nav.view, kAction);
  EXPECT_EQ(asked.hubs.screenHub, "teamhub") << "the confirmed action still shows the Team crumbs";
  EXPECT_TRUE(Shows(asked, "Cloud › Velmora › Team › Leave team"));

  // Keys no hub lists open with no owner.
  Model res = onHub(namedDeps(), "guardhub");
  // An old hub is left in place on purpose: the empty value expected below then shows that
  // starting the refresh cleared it and that openSection put none back.
  res.hubs.screenHub = "guardhub";
  auto [refresh, c3] = openSection(res, "authrefresh", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(refresh.act.actionTitle, "Refresh sign-in");
  EXPECT_EQ(refresh.hubs.screenHub, "");
}

TEST(SectionOpen, FromAResultTheNewScreenReturnsToTheResultsBackView) {
  Model m = onHub(namedDeps(), "guardhub");
  m.nav.view = kAction;
  // The model is on a result that was opened from the hub. The next result must take kSectionHub
  // from it, as going back to kAction would lead to itself.
  m.act.actionBack = kSectionHub;
  bool handled = false;
  auto [next, cmd] = openSection(m, "teamstatus", &handled);
  EXPECT_EQ(next.act.actionBack, kSectionHub);
  Model home = TestModel(namedDeps());
  home.nav.view = kAction;
  home.act.actionBack = kHome;
  auto [h2, c2] = openSection(home, "telemetryoff", &handled);
  ASSERT_TRUE(h2.ix.confirm.has_value());
  // The question was asked while a result was on screen, so the back view in its step comes from
  // actionBack, here kHome, and not from the view itself.
  Key(h2, "y");
  EXPECT_EQ(h2.act.actionBack, kHome) << "the question keeps the back view it was asked with";
}

TEST(SectionOpen, AnsweringNotNowLeavesTheHubAndCursor) {
  for (const std::string no : {"n", "esc"}) {
    Model m = onHub(namedDeps(), "guardhub");
    // Key 9 moves the cursor to the ninth row, index 8, and opens it, which puts up the guard
    // setup question. Saying no must leave the cursor on that row and not return it to the first.
    Key(m, "9");
    ASSERT_TRUE(m.ix.confirm.has_value());
    EXPECT_EQ(m.ix.confirm->prompt, "Join your team and hook settings.json?");
    Key(m, no);
    EXPECT_FALSE(m.ix.confirm.has_value());
    EXPECT_EQ(m.nav.view, kSectionHub);
    EXPECT_EQ(m.hubs.hubID, "guardhub");
    EXPECT_EQ(m.hubs.svcCursor, 8);
  }
}

TEST(TeamDecisions, TheQuestionFollowsTheTeamState) {
  struct tc {
    bool inTeam, shared;
    std::string prompt, verb;
    bool wantShare;
  };
  for (const auto& c : std::vector<tc>{
           {true, false, "Share each guard intervention with Velmora?", "Share", true},
           {true, true, "Stop sharing guard interventions with Velmora?", "Stop sharing", false},
       }) {
    Deps d = namedDeps();
    // The pair is in a team first, then already sharing. The share value expected is the opposite
    // of the second one, since a yes flips the switch.
    d.TeamState = [c] { return std::pair<bool, bool>{c.inTeam, c.shared}; };
    std::vector<bool> asked;
    d.TeamDecisions = [&asked](Ctx, bool share) {
      asked.push_back(share);
      ActionResult r;
      r.OK = true;
      return r;
    };
    Model m = onHub(d, "teamhub");
    Cmd cmd = confirmTeamDecisions(m, kSectionHub);
    EXPECT_FALSE(static_cast<bool>(cmd));
    ASSERT_TRUE(m.ix.confirm.has_value());
    EXPECT_EQ(m.ix.confirm->prompt, c.prompt);
    EXPECT_EQ(m.ix.confirm->verb, c.verb);
    EXPECT_EQ(m.ix.confirm->keep, "Not now");
    Key(m, "y");
    EXPECT_EQ(m.nav.view, kAction);
    EXPECT_EQ(m.act.actionTitle, "Share decisions");
    // The key press only starts the action, so the job is built and run here by hand. That asked
    // then holds a single entry also shows that the press itself did not call the service.
    doneOf(shareDecisionsJob(m.deps(), true, c.wantShare)());
    EXPECT_EQ(asked, std::vector<bool>{c.wantShare});
  }
}

TEST(TeamDecisions, OutsideATeamOrWithoutTheServiceTheCardSaysWhy) {
  for (bool haveState : {false, true}) {
    Deps d;
    // Reports sharing as on but no team. The team decides first, so this must end on the same card
    // as having no TeamState service.
    if (haveState) d.TeamState = [] { return std::pair<bool, bool>{false, true}; };
    Model m = onHub(d, "teamhub");
    Cmd cmd = confirmTeamDecisions(m, kSectionHub);
    EXPECT_FALSE(m.ix.confirm.has_value()) << "no question outside a team";
    EXPECT_EQ(m.nav.view, kAction);
    EXPECT_EQ(m.act.actionTitle, "Share decisions");
  }
  // Both reasons apply here, no team and no service. The team reason must win, because it is the
  // one with a hint and a jump to the join form.
  const ActionResult out = doneOf(shareDecisionsJob(Deps{}, false, true)()).Result;
  EXPECT_EQ(out.Title, "Share decisions");
  EXPECT_EQ(out.ErrText, "Not in a team");
  EXPECT_EQ(out.Hint, "Join your team first: Velmora › Team › Join.");
  EXPECT_EQ(out.Goto, "teamjoin");
  EXPECT_FALSE(out.OK);
  // In a team but without the service, only the plain card remains.
  const ActionResult absent = doneOf(shareDecisionsJob(Deps{}, true, true)()).Result;
  EXPECT_EQ(absent.Title, "Share decisions");
  EXPECT_EQ(absent.ErrText, "Share decisions is not available");
}

TEST(HubScreen, VelmoraRowsSubHubMarksAndTheSameAsLine) {
  FakeSystem sys;
  sys.clipboard_ok = true;
  Model m = onHub(namedDeps(), "velmorahub");
  const std::vector<std::string> rows = Rows(m);
  std::string all;
  // The rows are joined into one text, so each search covers the whole page and a failure prints
  // all of it.
  for (const auto& r : rows) all += r + "\n";
  for (const std::string want :
       {"Cloud › Velmora", "1 Set up Velmora", "2 Setup check", "3 Guard ›", "4 Team ›", "5 Token telemetry ›",
        "6 Feedback on an edit", "7 Dashboard", "same as  tessarin velmora setup", "y  copy command"})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  // The mark belongs only to rows that open another hub; this one opens a form.
  EXPECT_EQ(all.find("Set up Velmora ›"), std::string::npos);
  EXPECT_NE(viewHubScreen(m).find("enter  select  ·  y  copy command  ·  esc  back"), std::string::npos);

  Key(m, "y");
  EXPECT_EQ(sys.copied, "tessarin velmora setup");
  EXPECT_EQ(m.nav.notice, "Copied the command");

  // Six steps from the first of seven rows reach the last one, the dashboard.
  for (int i = 0; i < 6; ++i) Key(m, "j");
  EXPECT_EQ(m.hubs.svcCursor, 6);
  EXPECT_FALSE(Shows(m, "same as")) << "the dashboard has no command line";
  // Emptied first, so that the check after the key proves nothing was copied for a row without a
  // command. The notice must be empty as well, not the one left from the first copy.
  sys.copied.clear();
  Key(m, "y");
  EXPECT_EQ(sys.copied, "");
  EXPECT_EQ(m.nav.notice, "");
  Key(m, "j");
  EXPECT_EQ(m.hubs.svcCursor, 6) << "the cursor does not wrap";
}

TEST(HubScreen, AFailedCopyNamesTheCommand) {
  FakeSystem sys;
  // Both ways of copying are made to fail. The notice then has to carry the command itself, here
  // that of the second row, so the user can still read it.
  sys.clipboard_ok = false;
  sys.raw_ok = false;
  Model m = onHub(namedDeps(), "zxmhub");
  Key(m, "j");
  Key(m, "y");
  EXPECT_EQ(m.nav.notice, "Couldn't copy — tessarin zxm init");
}

TEST(HubScreen, UnknownOrEmptyHubShowsOnlyTheMenuHeader) {
  for (const std::string id : {"", "nohub"}) {
    Model m = onHub(namedDeps(), id);
    const std::string page = viewHubScreen(m);
    EXPECT_NE(page.find("Menu"), std::string::npos);
    EXPECT_EQ(page.find("select"), std::string::npos);
    // With no rows the y key has to return before it looks up the focused item, as there is no
    // item to index.
    EXPECT_FALSE(static_cast<bool>(Key(m, "y")));
    Key(m, "enter");
    EXPECT_EQ(m.nav.view, kSectionHub);
  }
}

TEST(HubScreen, TheCommandIsCutToTheContentWidth) {
  struct tc {
    int width;
    std::size_t cols;
  };
  // "same as  " is nine columns; the command after it gets max(width - 4 - 11, 10).
  for (const auto& c : std::vector<tc>{{30, 15}, {25, 10}, {20, 10}}) {
    Model m = onHub(namedDeps(), "guardhub");
    m.nav.width = c.width;
    // Key 9 puts the cursor on the ninth row but also asks its question; the n clears the question
    // and keeps the cursor. The row's command is long enough to be cut at all three widths.
    Key(m, "9");
    Key(m, "n");
    std::string line;
    const std::string page = termui::StripAnsi(viewHubScreen(m));
    for (const auto& r : termui::Lines(page))
      if (r.find("same as  ") != std::string_view::npos) line = std::string(r);
    ASSERT_FALSE(line.empty()) << c.width;
    // Skips the nine characters of the label, which leaves just the cut command.
    const std::string cmd = line.substr(line.find("same as  ") + 9);
    // Measured in columns, not bytes: the ellipsis is one column wide but takes three bytes in
    // UTF-8.
    EXPECT_EQ(static_cast<std::size_t>(termui::Width(cmd)), c.cols) << c.width << " " << cmd;
    EXPECT_TRUE(cmd.ends_with("…")) << cmd;
  }
}

TEST(HubKeys, SubHubsOpenOnTheirFirstRowAndBackReturnsToTheEntry) {
  Model m = onHub(namedDeps(), "velmorahub");
  Key(m, "3");
  EXPECT_EQ(m.nav.view, kSectionHub);
  EXPECT_EQ(m.hubs.hubID, "guardhub");
  EXPECT_EQ(m.hubs.svcCursor, 0);
  EXPECT_TRUE(Shows(m, "Cloud › Velmora › Guard"));
  Key(m, "j");
  Key(m, "j");
  EXPECT_EQ(m.hubs.svcCursor, 2);
  // Back from Guard must land on its row in the parent, the third one, index 2.
  Key(m, "esc");
  EXPECT_EQ(m.hubs.hubID, "velmorahub");
  EXPECT_EQ(m.hubs.svcCursor, 2) << "back on the Guard row";
  Key(m, "4");
  EXPECT_EQ(m.hubs.hubID, "teamhub");
  EXPECT_EQ(m.hubs.svcCursor, 0) << "the Guard hub's cursor is not reused";
  Key(m, "b");
  EXPECT_EQ(m.hubs.hubID, "velmorahub");
  // Team is the fourth row, index 3, while the cursor inside Team was at 0. The 3 therefore has to
  // come from finding the hub's row in its parent.
  EXPECT_EQ(m.hubs.svcCursor, 3);
  EXPECT_EQ(m.hubs.screenHub, "");
  // A value unlike any used in the hubs, so a home cursor overwritten on the way back would be
  // noticed.
  m.nav.cursor = 17;
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_EQ(m.nav.cursor, 17) << "the home cursor stays where it was";
}

TEST(HubKeys, ACursorOfAnotherOwnerIsNotUsed) {
  for (const auto& [owner, hub] : std::vector<std::pair<int, std::string>>{{kLocalHub, "teamhub"},
                                                                          {kSectionHub, "guardhub"}}) {
    Model m = onHub(namedDeps(), "teamhub");
    // Index 4 would open the fifth row. The first case has the right hub but another owner, the
    // second the right owner but another hub; either mismatch must send the cursor back to the
    // first row.
    m.hubs.svcCursor = 4;
    m.hubs.svcOwner = owner;
    m.hubs.svcHub = hub;
    Key(m, "enter");
    EXPECT_EQ(m.nav.view, kAction);
    EXPECT_EQ(m.act.actionTitle, "Team status") << "row 1, not row 5";
  }
}

TEST(HubKeys, ItemsOpenFromTheHubAndComeBackToIt) {
  Model m = onHub(namedDeps(), "guardhub");
  Key(m, "1");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "Guard status");
  EXPECT_EQ(m.hubs.screenHub, "guardhub");
  // The result was opened with kSectionHub as its back view, and hubID was not changed by it, so
  // esc shows the same hub on the same row.
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kSectionHub);
  EXPECT_EQ(m.hubs.hubID, "guardhub");
  EXPECT_EQ(m.hubs.svcCursor, 0);
}

TEST(HubJumps, LabelsAndPaletteRowsNameTheOwningHub) {
  Model m = TestModel();
  // Items of the Guard, Team and ZXM Schema hubs carry the hub's name in front, since a bare
  // "Join" or "Status" would be unclear outside its hub. The Velmora setup label stands alone.
  EXPECT_EQ(gotoLabel(m, "teamjoin"), "Team: Join");
  EXPECT_EQ(gotoLabel(m, "guardstatus"), "Guard: Status");
  EXPECT_EQ(gotoLabel(m, "velmorasetup"), "Set up Velmora");
  EXPECT_EQ(gotoLabel(m, "zxmvalidate"), "ZXM Schema: Validate");
  bool found = false;
  for (const auto& e : paletteEntries(m)) {
    if (e.Key != "telemetryoff") continue;
    found = true;
    EXPECT_EQ(e.Label, "Token telemetry: Turn off");
    EXPECT_EQ(e.Cmd, "tessarin velmora telemetry off");
  }
  // Without this the loop could end without meeting the key, and the checks inside it would pass
  // by not being run.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tui

namespace tui {
namespace {

TEST(SectionOpen, AResultsJumpToRefreshSignInStartsItBackToTheResultsBackView) {
  Model m = testing::TestModel(namedDeps());
  m.nav.view = kAction;
  m.act.actionBack = kHome;
  // Together with the result below, this makes the action a finished one, whose g key follows Goto
  // to the named item.
  m.act.actionBusy = false;
  ActionResult r;
  r.Title = "Auth status";
  r.ErrText = "Not signed in";
  r.Goto = "authrefresh";
  m.act.actionResult = std::make_shared<const ActionResult>(r);
  testing::Key(m, "g");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "Refresh sign-in");
  // The jump starts from a result, so the refresh returns to home, where that result would have
  // gone, and not to the result it replaced.
  EXPECT_EQ(m.act.actionBack, kHome);
  EXPECT_TRUE(static_cast<bool>(m.act.actionCancel)) << "a refresh can be stopped";
  EXPECT_EQ(m.hubs.screenHub, "");
}

}  // namespace
}  // namespace tui
