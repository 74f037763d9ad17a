/*
 * Drives the fetched screens by key presses and checks the state, the drawn rows and the footer.
 * Opening a screen only marks the action busy; the test then hands in the result itself through
 * Deliver, numbered with the action in flight, so no fetch thread is needed. Services are left
 * unset or faked by a recording Platform, whose removals and switches can be checked afterwards.
 * After each reload a new result has to be delivered before the list keys work again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::FakeSystem;
using testing::Key;
using testing::Shows;
using testing::Step;
using testing::TestModel;

// The fields are built from r.ID because id has been moved from by then.
ListRow Row(std::vector<std::string> cells, std::string id, std::string title, std::string sub = "") {
  ListRow r;
  r.Cells = std::move(cells);
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.Sub = std::move(sub);
  r.Fields = {{"ID", r.ID}, {"Plan", "team"}};
  return r;
}

// The tests rely on this order: Acme 0, Beacon 1, Cobalt 2. The mark after Acme is in the cell but
// not in the title, and the word "session" is in the sub line alone, which lets the filter test
// tell what is searched.
ActionResult OrgsResult() {
  ActionResult r;
  r.Title = "Orgs";
  r.OK = true;
  ListData l;
  l.Noun = "organization";
  l.Columns = {{"Org"}, {"Plan"}, {"Role"}};
  l.Rows = {Row({"Acme ●", "team", "owner"}, "org_acme", "Acme", "the session's organization"),
            Row({"Beacon", "free", "member"}, "org_beacon", "Beacon"),
            Row({"Cobalt", "team", "admin"}, "org_cobalt", "Cobalt")};
  r.List = l;
  return r;
}

ActionResult ProjectsResult() {
  ActionResult r;
  r.Title = "Projects";
  r.OK = true;
  ListData l;
  l.Noun = "project";
  l.Org = "Acme";
  l.Columns = {{"Project"}, {"Apps"}};
  l.Rows = {Row({"Sleep study", "3"}, "prj_sleep", "Sleep study"), Row({"Focus", "1"}, "prj_focus", "Focus")};
  r.List = l;
  return r;
}

// The first key's name can be replaced to test the cutting of long names. The last row has no
// title, so the prompt has to fall back to its id.
ActionResult KeysResult(const std::string& long_name = "CI key") {
  ActionResult r;
  r.Title = "API keys";
  r.OK = true;
  ListData l;
  l.Noun = "API key";
  l.Columns = {{"Key"}, {"State"}};
  l.Rows = {Row({long_name, "active"}, "key_ci", long_name), Row({"Old laptop", "revoked"}, "key_old", "Old laptop"),
            Row({"", "active"}, "key_untitled", "")};
  r.List = l;
  return r;
}

// What the fake services were asked to do. The lambdas in PlatformDeps hold a reference to it, so
// it has to outlive the models and fetches built from them.
struct Platform {
  std::vector<std::string> switched;
  struct Removal {
    std::string kind, id;
    bool revoke;
  };
  std::vector<Removal> removed;
  int orgFetches = 0;
  bool failRemove = false;
};

Deps PlatformDeps(Platform& pf) {
  Deps d;
  d.OrgList = [&pf](Ctx) {
    ++pf.orgFetches;
    return OrgsResult();
  };
  d.ProjectList = [](Ctx) { return ProjectsResult(); };
  d.APIKeyList = [](Ctx) { return KeysResult(); };
  d.SwitchOrg = [&pf](const std::string& id) { pf.switched.push_back(id); };
  d.PlatformRemove = [&pf](Ctx, const std::string& kind, const std::string& id, bool revoke) {
    pf.removed.push_back({kind, id, revoke});
    ActionResult r;
    // Switches the fake to refusing removals, with a reason that the card has to show unchanged.
    if (pf.failRemove) {
      r.Title = "Delete";
      r.ErrText = "organization has active projects";
      return r;
    }
    r.OK = true;
    return r;
  };
  return d;
}

// Delivers the result of the action in flight, as the fetch would.
void Deliver(Model& m, const ActionResult& r) { Step(m, actionDoneMsg{cleanResult(r), m.act.actionSeq}); }

// Sends one key per byte, so it suits ASCII text only.
void TypeText(Model& m, const std::string& text) {
  for (char c : text) Key(m, std::string(1, c));
}

// The key hints stand in the last drawn row.
std::string Footer(const Model& m) { return testing::Rows(m).back(); }

TEST(FetchedScreens, UnsetServicesShowTheirCardsAndRetry) {
  struct Case {
    std::string key, crumbs, error;
  };
  const Case cases[] = {{"$", "● tessarin › Account › Usage & plan", "✗ usage is not available"},
                        {"d", "● tessarin › Tools › Doctor", "✗ doctor is not available"}};
  for (const Case& c : cases) {
    Model m = TestModel();
    Key(m, c.key);
    ASSERT_EQ(m.nav.view, kAction) << c.key;
    EXPECT_TRUE(m.act.actionBusy);
    EXPECT_TRUE(Shows(m, "Loading…"));
    // Runs the fetch in the test itself; with no service set it returns the error card at once.
    ResultFn fetch = c.key == "$" ? usageFetch(m) : doctorFetch(m);
    Deliver(m, fetch({}));
    EXPECT_TRUE(Shows(m, c.crumbs)) << c.key;
    EXPECT_TRUE(Shows(m, c.error)) << c.key;
    EXPECT_NE(Footer(m).find("r  retry"), std::string::npos) << Footer(m);
    EXPECT_NE(Footer(m).find("esc  back"), std::string::npos) << Footer(m);
    // Kept to show that a retry takes a higher number, which tells its result from one of the
    // earlier fetch.
    const auto seq = m.act.actionSeq;
    Key(m, "r");
    EXPECT_TRUE(m.act.actionBusy) << "r fetches again";
    EXPECT_GT(m.act.actionSeq, seq);
    EXPECT_EQ(m.scr.kind, c.key == "$" ? "usage" : "doctor") << "the screen survives the refetch";
  }
}

TEST(FetchedScreens, UnsetListFetchOffersRetryAndTheFetchesUseTheirOptions) {
  Model m = TestModel();
  m.nav.cursor = 13;  // Orgs
  Key(m, "enter");
  ASSERT_EQ(m.scr.kind, "list");
  EXPECT_EQ(m.scr.listKind, "orgs");
  ActionResult r;
  r.Title = "Action";
  r.ErrText = "action is not available";
  Deliver(m, r);
  EXPECT_NE(Footer(m).find("r  retry"), std::string::npos);
  Key(m, "o");
  EXPECT_FALSE(m.scr.pick) << "no picker without an organisation list";

  // The second half checks that options from Defaults reach the service: the fake stores what it
  // was called with.
  Deps d;
  UsageOpts seen;
  d.Defaults = [] {
    Defaults x;
    x.Usage.Period = "month";
    return x;
  };
  d.Usage = [&seen](Ctx, const UsageOpts& o) {
    seen = o;
    ActionResult u;
    u.OK = true;
    u.Body = "Plan: team";
    return u;
  };
  Model u = TestModel(d);
  openUsage(u);
  Deliver(u, usageFetch(u)({}));
  EXPECT_EQ(seen.Period, "month");
  EXPECT_NE(Footer(u).find("r  refresh"), std::string::npos);
  FakeSystem sys;
  sys.clipboard_ok = true;
  Key(u, "y");
  EXPECT_EQ(sys.copied, "") << "no JSON, nothing copied";
  EXPECT_EQ(u.nav.view, kAction) << "and the key is still taken";
}

// One long session on a single model, so each step depends on the one before: the filter "cob"
// leaves Cobalt alone, and the copy, the removal question and the switch all have to act on that
// row although it is the third in the list.
TEST(ListScreen, OrganisationsFilterCopySwitchDeleteAndLeave) {
  Platform pf;
  Model m = TestModel(PlatformDeps(pf));
  openList(m, "orgs");
  Deliver(m, OrgsResult());
  EXPECT_TRUE(Shows(m, "    ORG     PLAN  ROLE   │  Acme\n"));
  EXPECT_TRUE(Shows(m, "  › Acme ●  team  owner  │  the session's organization\n"));
  EXPECT_TRUE(Shows(m, "│    ID     org_acme")) << "the detail pane stands beside the list at 120 columns";

  Key(m, "/");
  TypeText(m, "cob");
  EXPECT_TRUE(Shows(m, "/ cob▏  1 of 3"));
  EXPECT_NE(Footer(m).find("enter  done"), std::string::npos);
  Key(m, "enter");
  EXPECT_TRUE(Shows(m, "/ cob  1 of 3"));
  EXPECT_FALSE(Shows(m, "Beacon"));

  FakeSystem sys;
  sys.clipboard_ok = true;
  Key(m, "y");
  EXPECT_EQ(sys.copied, "org_cobalt");
  EXPECT_TRUE(Shows(m, "✓ Copied id"));

  Key(m, "d");
  ASSERT_TRUE(m.ix.confirm);
  EXPECT_EQ(m.ix.confirm->prompt, "Delete organization Cobalt? It cannot be undone");
  EXPECT_EQ(m.ix.confirm->verb, "Delete");
  EXPECT_EQ(m.ix.confirm->keep, "Keep it");
  // Saying no drops the question without a removal; pf.removed later holds one entry, from the
  // second try.
  Key(m, "n");
  EXPECT_FALSE(m.ix.confirm);

  Key(m, "o");
  EXPECT_EQ(pf.switched, std::vector<std::string>{"org_cobalt"});
  EXPECT_TRUE(Shows(m, "✓ Using Cobalt for this session"));

  Key(m, "d");
  Key(m, "y");
  EXPECT_TRUE(m.act.actionBusy) << "yes starts the removal";
  EXPECT_EQ(m.scr.listKind, "orgs");
  EXPECT_EQ(m.scr.filter, "cob") << "the filter stays over the refetch";
  // Runs the real removal fetch against the fake, so the hint shown next comes from the refetched
  // list.
  Deliver(m, removeFetch(m.look.deps, "orgs", "org_cobalt", false, "Cobalt")({}));
  ASSERT_EQ(pf.removed.size(), 1u);
  EXPECT_EQ(pf.removed[0].id, "org_cobalt");
  EXPECT_FALSE(pf.removed[0].revoke);
  EXPECT_TRUE(Shows(m, "✓ Deleted Cobalt"));

  // The filter is still set, so the first esc clears it and the second one leaves the screen.
  Key(m, "esc");
  EXPECT_EQ(m.scr.filter, "");
  EXPECT_EQ(m.nav.view, kAction);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_EQ(m.scr.kind, "");
}

TEST(ListScreen, FilterCountsAndEdits) {
  Model m = TestModel();
  openList(m, "orgs");
  Deliver(m, OrgsResult());
  // Moves off row 0, so that a cursor reset by mistake would show.
  Key(m, "j");
  Key(m, "/");
  EXPECT_EQ(m.scr.cursor, 1) << "starting the filter keeps the cursor";
  Key(m, "backspace");
  EXPECT_EQ(m.scr.cursor, 1) << "backspace on an empty filter changes nothing";
  TypeText(m, "zzz");
  EXPECT_EQ(m.scr.cursor, 0);
  EXPECT_TRUE(Shows(m, "/ zzz▏  0 of 3"));
  EXPECT_TRUE(Shows(m, "Nothing matches “zzz”."));
  Key(m, "backspace");
  EXPECT_EQ(m.scr.filter, "zz");
  // The id is searched with the cells; titles and fields are not.
  m.scr.filter = "org_b";
  // "org_b" is in no cell and matches the id of Beacon alone, which is row 1.
  EXPECT_EQ(visibleRows(m.scr, *m.act.actionResult->List), std::vector<int>{1});
  // Spaces around the filter and the case of its letters do not count.
  m.scr.filter = "  ACME ";
  EXPECT_EQ(visibleRows(m.scr, *m.act.actionResult->List), std::vector<int>{0});
  m.scr.filter = "session";
  EXPECT_TRUE(visibleRows(m.scr, *m.act.actionResult->List).empty());
  m.scr.filter = "zzz";
  // Filter mode is still on from the slash above, so this esc ends the typing as well as clearing
  // the text.
  Key(m, "esc");
  EXPECT_EQ(m.scr.filter, "");
  EXPECT_FALSE(m.scr.filtering);
  EXPECT_TRUE(Shows(m, "Beacon"));
  Key(m, "/");
  EXPECT_TRUE(m.scr.filtering);
  Key(m, "?");
  EXPECT_EQ(m.scr.filter, "?") << "while typing, ? is text, not the key overlay";
  EXPECT_EQ(m.ix.overlay, "");
  auto c = Key(m, "ctrl+c");
  EXPECT_TRUE(static_cast<bool>(c)) << "ctrl+c quits while typing";
}

// The limit lies at a content width of 100, four less than the window: 103 gives 99 and the
// toggle, 104 gives 100 and the fixed pane.
TEST(ListScreen, DetailToggleAtContentWidths99And100AndTheThreeEscSteps) {
  Model m = TestModel({}, 103);  // content 99
  openList(m, "orgs");
  Deliver(m, OrgsResult());
  EXPECT_FALSE(Shows(m, "│  Acme"));
  EXPECT_NE(Footer(m).find("enter  open"), std::string::npos) << Footer(m);
  Key(m, "/");
  TypeText(m, "a");
  // The first enter ends the typing, the second opens the detail of the row under the cursor.
  Key(m, "enter");
  Key(m, "enter");
  EXPECT_TRUE(m.scr.detail);
  EXPECT_FALSE(Shows(m, "ROLE")) << "the detail pane replaces the list";
  EXPECT_TRUE(Shows(m, "the session's organization"));
  // The filter goes first although the detail pane is open; the pane closes on the second esc and
  // the screen on the third.
  Key(m, "esc");
  EXPECT_EQ(m.scr.filter, "");
  EXPECT_TRUE(m.scr.detail);
  Key(m, "esc");
  EXPECT_FALSE(m.scr.detail);
  EXPECT_EQ(m.nav.view, kAction);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);

  Model w = TestModel({}, 104);  // content 100
  openList(w, "orgs");
  Deliver(w, OrgsResult());
  Key(w, "enter");
  EXPECT_FALSE(w.scr.detail) << "the detail is always beside the list";
  EXPECT_TRUE(Shows(w, "│  Acme"));
  EXPECT_NE(Footer(w).find("o  switch org"), std::string::npos) << Footer(w);
}

TEST(ListScreen, PickerSwitchesAndReturnsToItsList) {
  Platform pf;
  Model m = TestModel(PlatformDeps(pf));
  openList(m, "projects");
  Deliver(m, ProjectsResult());
  EXPECT_TRUE(Shows(m, "org Acme"));
  Key(m, "o");
  EXPECT_TRUE(m.scr.pick);
  EXPECT_EQ(m.scr.pickFor, "projects");
  EXPECT_EQ(m.scr.listKind, "orgs");
  Deliver(m, OrgsResult());
  EXPECT_TRUE(Shows(m, "Pick the organization this session uses"));
  EXPECT_NE(Footer(m).find("use this org"), std::string::npos);
  // Keys that act on a row in the normal list must neither ask for a removal nor switch the
  // organisation in the picker.
  Key(m, "d");
  Key(m, "x");
  Key(m, "o");
  EXPECT_FALSE(m.ix.confirm) << "no removal inside the picker";
  EXPECT_TRUE(pf.switched.empty());
  // One step down, from Acme to Beacon, so that the id switched to proves the cursor was used.
  Key(m, "j");
  Key(m, "enter");
  EXPECT_EQ(pf.switched, std::vector<std::string>{"org_beacon"});
  EXPECT_EQ(m.nav.notice, "Using Beacon");
  EXPECT_FALSE(m.scr.pick);
  EXPECT_EQ(m.scr.listKind, "projects");
  EXPECT_TRUE(m.act.actionBusy) << "the list it came from is fetched again";

  // The same way in again, this time left with esc: back to the projects without a choice.
  Deliver(m, ProjectsResult());
  Key(m, "o");
  Deliver(m, OrgsResult());
  Key(m, "esc");
  EXPECT_EQ(m.scr.listKind, "projects") << "esc in the picker goes back";
  EXPECT_FALSE(m.scr.pick);
  EXPECT_EQ(m.nav.view, kAction);
}

TEST(ListScreen, RemovePromptsAndOutcomes) {
  const std::string forty = "Production ingest key for the wearables1";  // 40 columns
  ASSERT_EQ(forty.size(), 40u);
  Platform pf;
  Model m = TestModel(PlatformDeps(pf));
  openList(m, "apikeys");
  Deliver(m, KeysResult(forty));
  EXPECT_NE(Footer(m).find("x  revoke"), std::string::npos);
  Key(m, "x");
  ASSERT_TRUE(m.ix.confirm);
  // The name is cut to 28 columns: 27 characters, up to the t of "the", and the ellipsis.
  EXPECT_EQ(m.ix.confirm->prompt, "Revoke API key Production ingest key for t…? Apps using it stop working");
  EXPECT_EQ(m.ix.confirm->verb, "Revoke");
  Key(m, "esc");
  Key(m, "d");
  EXPECT_EQ(m.ix.confirm->prompt, "Delete API key Production ingest key for t…? It cannot be undone");
  Key(m, "n");
  // Goes to the last row, the one without a title.
  Key(m, "G");
  Key(m, "d");
  EXPECT_EQ(m.ix.confirm->prompt, "Delete API key key_untitled? It cannot be undone") << "no title: the id";
  Key(m, "n");

  Model o = TestModel(PlatformDeps(pf));
  openList(o, "orgs");
  Deliver(o, OrgsResult());
  Key(o, "x");
  EXPECT_FALSE(o.ix.confirm) << "organisations are not revoked";

  // The removal itself: the whole name after it, a failure kept, no service, no list.
  auto deps = std::make_shared<const Deps>(PlatformDeps(pf));
  // The hint carries all 40 characters of the name, unlike the prompt, which was cut.
  ActionResult done = removeFetch(deps, "apikeys", "key_ci", true, forty)({});
  EXPECT_TRUE(done.OK);
  EXPECT_EQ(done.Hint, "Revoked " + forty);
  EXPECT_TRUE(pf.removed.back().revoke);
  pf.failRemove = true;
  // Noted before the failing call, so that an unwanted refetch would show as a higher count.
  const int fetches = pf.orgFetches;
  ActionResult failed = removeFetch(deps, "orgs", "org_acme", false, "Acme")({});
  EXPECT_EQ(failed.ErrText, "organization has active projects");
  EXPECT_EQ(pf.orgFetches, fetches) << "a failed removal is not refetched";
  pf.failRemove = false;
  // A record with no services at all: the verb gives both the card its title and the error its
  // text.
  ActionResult none = removeFetch(std::make_shared<const Deps>(), "orgs", "org_acme", false, "Acme")({});
  EXPECT_EQ(none.ErrText, "Delete is not available");
  // Removal works but the list cannot be fetched, so the plain confirmation card is expected.
  Deps noList = PlatformDeps(pf);
  noList.OrgList = nullptr;
  ActionResult plain = removeFetch(std::make_shared<const Deps>(noList), "orgs", "org_acme", false, "Acme")({});
  EXPECT_TRUE(plain.OK);
  EXPECT_EQ(plain.Title, "Orgs");
  EXPECT_EQ(plain.Body, "Deleted Acme\n");
}

TEST(ListScreen, EmptyListTakesItsKeys) {
  Model m = TestModel();
  openList(m, "projects");
  ActionResult r = ProjectsResult();
  r.List->Rows.clear();
  Deliver(m, r);
  EXPECT_TRUE(Shows(m, "No projects"));
  // With no row to act on, these keys have to stay on the screen and raise no question, and moving
  // down must not push the cursor out of range.
  for (const char* k : {"j", "G", "enter", "d", "y"}) {
    Key(m, k);
    EXPECT_EQ(m.nav.view, kAction) << k;
    EXPECT_FALSE(m.ix.confirm) << k;
  }
  // Text sent with the list replaces the general "No projects" line.
  r.List->Empty = "No projects in Acme yet";
  openList(m, "projects");
  Deliver(m, r);
  EXPECT_TRUE(Shows(m, "No projects in Acme yet"));
}

TEST(ListScreen, CursorFollowsWithAKnownHeight) {
  Model m = TestModel({}, 120, 20);
  openList(m, "orgs");
  ActionResult r = OrgsResult();
  // With the three rows already there this makes 63, so "Org i" stands at index i + 3.
  for (int i = 0; i < 60; ++i)
    r.List->Rows.push_back(Row({"Org " + std::to_string(i), "free", "member"}, "org_" + std::to_string(i),
                               "Org " + std::to_string(i)));
  Deliver(m, r);
  Key(m, "G");
  EXPECT_GT(m.nav.scrollY, 0);
  EXPECT_TRUE(Shows(m, "› Org 59"));
  // From index 62 five steps up lead to 57, which is Org 54.
  for (int i = 0; i < 5; ++i) Key(m, "k");
  EXPECT_TRUE(Shows(m, "› Org 54"));
  Key(m, "g");
  EXPECT_EQ(m.nav.scrollY, 0);
  EXPECT_TRUE(Shows(m, "› Acme"));
  // Thirty steps from the top reach index 30, which is Org 27.
  for (int i = 0; i < 30; ++i) Key(m, "j");
  EXPECT_TRUE(Shows(m, "› Org 27"));

  // A height of 0 stands for a window whose size is not known yet. The cursor still moves to the
  // last row, 62, but there is nothing to work out a scroll offset from.
  Model z = TestModel({}, 120, 0);
  openList(z, "orgs");
  Deliver(z, r);
  z.nav.scrollY = 0;
  Key(z, "G");
  EXPECT_EQ(z.scr.cursor, 62);
  EXPECT_EQ(z.nav.scrollY, 0) << "without a height the offset is left alone";
}

TEST(ListScreen, PlatformTextIsCleanedBeforeItIsDrawn) {
  Model m = TestModel();
  openList(m, "orgs");
  ActionResult r = OrgsResult();
  // Control sequences in a cell and in a title, the two places from which the list and its detail
  // pane draw. Neither may reach the terminal as it came.
  r.List->Rows[0].Cells[0] = "Evil\x1b]52;c;aGk=\x07 org";
  r.List->Rows[0].Title = "Evil\x1b[2J";
  Deliver(m, r);
  const std::string screen = View(m);
  EXPECT_EQ(screen.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(screen.find('\a'), std::string::npos);
  EXPECT_EQ(m.act.actionResult->List->Rows[0].ID, "org_acme") << "the id the platform acts on is kept";
}

TEST(ListScreen, ErrorCardCopiesTheRequestAndOpensThePicker) {
  Platform pf;
  Model m = TestModel(PlatformDeps(pf));
  openList(m, "projects");
  // OK stays unset and the error text is filled, which puts the screen on its error keys: y copies
  // the request text and o opens the picker, with projects remembered as the list to return to.
  ActionResult r;
  r.Title = "Projects";
  r.ErrText = "forbidden";
  r.Copy = "GET /platform/v1/projects";
  Deliver(m, r);
  FakeSystem sys;
  sys.clipboard_ok = true;
  Key(m, "y");
  EXPECT_EQ(sys.copied, "GET /platform/v1/projects");
  EXPECT_EQ(m.nav.notice, "Copied request");
  Key(m, "o");
  EXPECT_TRUE(m.scr.pick);
  EXPECT_EQ(m.scr.pickFor, "projects");
}

}  // namespace
}  // namespace tui
