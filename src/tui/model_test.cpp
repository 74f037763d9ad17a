/*
 * Feeds hand-made messages and key presses to the update loop and checks the state, and in places
 * the drawn view, that they leave. Each test builds its own model, some with dependency hooks that
 * count calls or supply defaults, so the tests share no state. Much of the checking concerns late
 * messages: background work reports back with a sequence or generation number, and the loop has to
 * tell a current report from one whose work was abandoned or replaced. The numbers are read from
 * the model or set in it first, then matched or missed on purpose.
 */
#include <gtest/gtest.h>

#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Key;
using testing::Shows;
using testing::Step;
using testing::TestModel;

ActionResult Card(std::string title, bool ok, std::string err = {}) {
  ActionResult r;
  r.Title = std::move(title);
  r.OK = ok;
  r.ErrText = std::move(err);
  return r;
}

TEST(Loop, NothingIsDrawnBeforeTheFirstSize) {
  Model m = TestModel({}, 0, 0);
  EXPECT_EQ(View(m), "");
  Step(m, termui::WindowSizeMsg{100, 30});
  EXPECT_EQ(m.nav.width, 100);
  EXPECT_TRUE(Shows(m, "Developer CLI · 0.45.1 · Zentrix Interface"));
}

TEST(Loop, StaleActionResultsAreDropped) {
  Model m = TestModel();
  startActionBack(m, "Env", kHome, runActionResult(nullptr));
  // The stale number below is normally seq - 1. If seq is 1 that would give 0, which counts as
  // unnumbered and is applied, so the test uses seq + 100, here 101, instead.
  const std::uint64_t seq = m.act.actionSeq;
  ASSERT_NE(seq, 0u);
  // An older action's result changes nothing.
  Step(m, actionDoneMsg{Card("Old", true), seq - 1 == 0 ? seq + 100 : seq - 1});
  EXPECT_TRUE(m.act.actionBusy);
  EXPECT_FALSE(m.act.actionResult);
  // The abandoned download still clears its mark.
  m.act.downloadWinding = 77;
  // The number 77 matches the abandoned download but not the running action, so only the mark goes
  // and the action stays busy.
  Step(m, actionDoneMsg{Card("Download", true), 77});
  EXPECT_EQ(m.act.downloadWinding, 0u);
  EXPECT_TRUE(m.act.actionBusy);
  // Its own result, and a result with no sequence, apply.
  Step(m, actionDoneMsg{Card("Env", false, "boom"), seq});
  EXPECT_FALSE(m.act.actionBusy);
  ASSERT_TRUE(m.act.actionResult);
  EXPECT_EQ(m.act.actionResult->ErrText, "boom");
  // Zero means the result belongs to no numbered action; it replaces the card even though nothing
  // is running any more.
  Step(m, actionDoneMsg{Card("Later", true), 0});
  EXPECT_EQ(m.act.actionResult->Title, "Later");
  EXPECT_TRUE(m.anim.pendingBeat);
}

TEST(Loop, ActionSequencesCountUpAcrossActions) {
  Model m = TestModel();
  startActionBack(m, "A", kHome, runActionResult(nullptr));
  const std::uint64_t first = m.act.actionSeq;
  Key(m, "esc");  // abandons it
  EXPECT_EQ(m.nav.view, kHome);
  startActionBack(m, "B", kHome, runActionResult(nullptr));
  // Leaving with esc does not reset the counter. If it did, B could get A's number and A's late
  // result would end B.
  EXPECT_EQ(m.act.actionSeq, first + 1);
  Step(m, actionDoneMsg{Card("A", true), first});
  EXPECT_TRUE(m.act.actionBusy) << "the abandoned action's late result is ignored";
}

TEST(Loop, ProgressKeepsTheLast80NonBlankLines) {
  Model m = TestModel();
  Step(m, actionProgressMsg{"   "});
  EXPECT_TRUE(m.act.actionLog.empty());
  for (int i = 1; i <= 81; ++i) Step(m, actionProgressMsg{"  line " + std::to_string(i) + "\n"});
  ASSERT_EQ(m.act.actionLog.size(), 80u);
  EXPECT_EQ(m.act.actionLog.front(), "line 2");
  EXPECT_EQ(m.act.actionLog.back(), "line 81");
}

TEST(Loop, TransfersUpdateInPlaceOnlyForTheRunningAction) {
  Model m = TestModel();
  Step(m, transferMsg{{"runtime", "a.so", 1, 10}, 0});
  EXPECT_TRUE(m.act.transfers.empty()) << "no action runs";
  startActionBack(m, "Install", kHome, runActionResult(nullptr));
  const std::uint64_t seq = m.act.actionSeq;
  // The second report has the same artifact as the first and overwrites it, so Done goes from 1 to
  // 5 in one entry; b.so adds a second. The c.so report has a foreign number and d.so has none, so
  // neither is stored.
  Step(m, transferMsg{{"runtime", "a.so", 1, 10}, seq});
  Step(m, transferMsg{{"runtime", "a.so", 5, 10}, seq});
  Step(m, transferMsg{{"runtime", "b.so", 1, 10}, seq});
  Step(m, transferMsg{{"runtime", "c.so", 1, 10}, seq + 5});
  Step(m, transferMsg{{"runtime", "d.so", 1, 10}, 0});
  ASSERT_EQ(m.act.transfers.size(), 2u) << "reports of another action and unnumbered ones are dropped";
  EXPECT_EQ(m.act.transfers[0].Done, 5);
  EXPECT_EQ(m.act.transfers[1].Artifact, "b.so");
}

TEST(Loop, SignInEndsOnlyForItsGeneration) {
  Model m = TestModel();
  m.login.loginGen = 2;
  m.login.loginBusy = true;
  // Action results with number 0 are applied; here 0 is simply a generation other than 2 and is
  // ignored.
  Step(m, loginDoneMsg{{}, 0});
  EXPECT_TRUE(m.login.loginBusy) << "generation 0 is not special for the sign-in";
  Step(m, loginDoneMsg{lib::Err("denied"), 2});
  EXPECT_FALSE(m.login.loginBusy);
  EXPECT_EQ(m.login.loginErr, "denied");
  // A success of the same generation also wipes the error text left by the failure before it.
  Step(m, loginDoneMsg{{}, 2});
  EXPECT_TRUE(m.login.loginDone);
  EXPECT_TRUE(m.login.loginErr.empty());
}

TEST(Loop, MockStreamEnds) {
  struct Case {
    int view;
    lib::Error err;
    std::uint64_t gen;
    int want_view;
    std::string want_notice;
    bool want_card;
  };
  // The model's generation is 3 in each case, so 0 and 3 are applied and 2 is dropped. On the
  // scenario list a failure becomes a notice, on the mock screens a card that leads back to the
  // hub. A cancelled context counts as a normal end and shows neither.
  const Case cases[] = {
      {kScenarioPick, lib::Err("port busy"), 0, kScenarioPick, "Mock stopped: port busy", false},
      {kMockHub, lib::Err("port busy"), 0, kAction, "", true},
      {kMockRun, lib::Err("port busy"), 3, kAction, "", true},
      {kMockRun, lib::Err("context canceled"), 3, kMockHub, "", false},
      {kMockRun, {}, 3, kMockHub, "", false},
      {kMockRun, lib::Err("port busy"), 2, kMockRun, "", false},  // a replaced stream
  };
  for (const Case& c : cases) {
    Model m = TestModel();
    m.mock.mockGen = 3;
    m.nav.view = c.view;
    m.mock.mockInfo = std::make_shared<const MockInfo>();
    Step(m, mockDoneMsg{c.err, c.gen});
    EXPECT_EQ(m.nav.view, c.want_view) << c.err.Message();
    EXPECT_EQ(m.nav.notice, c.want_notice);
    EXPECT_EQ(static_cast<bool>(m.act.actionResult), c.want_card);
    if (c.want_card) {
      EXPECT_EQ(m.act.actionResult->Title, "Mock");
      EXPECT_EQ(m.act.actionBack, kMockHub);
    }
  }
}

TEST(Loop, ServiceEndsByKind) {
  Model m = TestModel();
  m.hubs.recvGen = 1;
  m.nav.view = kReceiverRun;
  m.run.receiverInfo = std::make_shared<const ReceiverInfo>();
  // The kind is not a known name on purpose: with a matching receiver generation it is handled as
  // the receiver.
  Step(m, serviceDoneMsg{"anything", lib::Err("bind failed"), 1});
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionResult->Title, "Receiver");
  EXPECT_EQ(m.act.actionBack, kReceiverHub);
  EXPECT_FALSE(m.run.receiverInfo);

  // A fresh model, away from the service's own screen: the failure shows as a notice on the home
  // screen instead of a card.
  Model l = TestModel();
  l.nav.view = kHome;
  l.run.localInfo = std::make_shared<const LocalInfo>();
  Step(l, serviceDoneMsg{"local", lib::Err("bind failed"), 0});
  EXPECT_EQ(l.nav.notice, "Local platform stopped: bind failed");
}

TEST(Loop, StatusAndOverviewMoveTheCursorUntilTheUserDoes) {
  Deps d;
  d.Version = "9.9.9";
  Model m = TestModel(d);
  Overview o;
  o.Next = {"doctor", "Run doctor", ""};
  // A status without a project leaves the cursor.
  Step(m, statusMsg{Status{}});
  EXPECT_EQ(m.acct.status.Version, "9.9.9");
  // The recommendation is put straight into the model, so the next status message has one at hand
  // and still must not move the cursor.
  m.acct.overview.Next = o.Next;
  Step(m, statusMsg{Status{}});
  EXPECT_EQ(m.nav.cursor, 0);
  Step(m, overviewMsg{o});
  EXPECT_EQ(m.nav.cursor, 18);
  // One step up takes the cursor from 18 to 17 and marks it as moved by the user, so the next
  // recommendation, "install", no longer pulls it away.
  Key(m, "k");
  o.Next.Key = "install";
  Step(m, overviewMsg{o});
  EXPECT_EQ(m.nav.cursor, 17) << "the user moved the cursor";
}

TEST(Loop, UpdateNoticeIsAnnouncedOncePerVersion) {
  int calls = 0;
  Deps d;
  d.NotifyDesktop = [&](const std::string& title, const std::string& body) {
    ++calls;
    EXPECT_EQ(title, "Tessarin update available");
    EXPECT_EQ(body, "0.45.1 → 0.46.0 — open Update in the TUI to install");
  };
  Model m = TestModel(d);
  Step(m, updateNoticeMsg{{"0.45.1", "0.46.0", true}});
  Step(m, updateNoticeMsg{{"0.45.1", "0.46.0", true}});
  // The same version arrives by the other message type, and it must not be announced again either.
  Step(m, updateInfoMsg{{"0.45.1", "0.46.0", true, "", "", ""}});
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(m.upd.updateNotice);
  // A failed check leaves the notice, and so does a notice that could not tell (checks
  // turned off, no manifest: the start-up retry and the re-fetch after an install);
  // a manifest without a newer release clears it.
  Step(m, updateInfoMsg{{"0.45.1", "", false, "", "", "offline"}});
  EXPECT_TRUE(m.upd.updateNotice);
  // The last flag is what differs between this notice and the one that clears: false means the
  // check learned nothing, true means it really saw the newest release.
  Step(m, updateNoticeMsg{{"0.45.1", "", false, false}});
  ASSERT_TRUE(m.upd.updateNotice);
  EXPECT_EQ(m.upd.updateNotice->Latest, "0.46.0");
  Step(m, updateNoticeMsg{{"0.45.1", "0.45.1", false, true}});
  EXPECT_FALSE(m.upd.updateNotice);
}

TEST(Loop, ToastExpiryOfAnOlderToastLeavesTheCurrentOne) {
  Model m = TestModel();
  m.ix.toast = undoToast{"Stopped", 2, Clock::now() + std::chrono::seconds(6), nullptr};
  // Each expiry names the toast it was set for. Number 1 belongs to an earlier toast, so toast 2
  // stays until its own expiry.
  Step(m, toastExpireMsg{1});
  EXPECT_TRUE(m.ix.toast);
  Step(m, toastExpireMsg{2});
  EXPECT_FALSE(m.ix.toast);
}

TEST(Loop, ScenarioListPicksTheDefaultScenario) {
  Deps d;
  d.Defaults = [] {
    Defaults x;
    x.Mock.Scenario = "focus";
    return x;
  };
  Model m = TestModel(d);
  Step(m, scenariosMsg{{{"baseline", ""}, {"focus", ""}}, {}});
  // "focus" is the second entry, so the cursor lands on index 1.
  EXPECT_EQ(m.mock.mockCursor, 1);
  Step(m, scenariosMsg{{}, lib::Err("no dir")});
  EXPECT_EQ(m.mock.scenariosErr, "no dir");
  EXPECT_TRUE(m.mock.scenarios.empty());
}

TEST(Loop, WheelScrollsThreeLinesAndOnlyTheWheelCounts) {
  Model m = TestModel({}, 70, 30);
  termui::MouseMsg wheel;
  wheel.mouse.button = lib::term::MouseButton::WheelDown;
  Step(m, wheel);
  EXPECT_EQ(m.nav.scrollY, 3);
  termui::MouseMsg press;
  press.mouse.button = lib::term::MouseButton::Left;
  Step(m, press);
  EXPECT_EQ(m.nav.scrollY, 3);
  wheel.mouse.button = lib::term::MouseButton::WheelUp;
  // Two steps up from 3 would give -3; the offset stops at 0.
  Step(m, wheel);
  Step(m, wheel);
  EXPECT_EQ(m.nav.scrollY, 0);
}

TEST(Loop, OnlyTheNewestLiveChainRunsOn) {
  Model m = TestModel();
  MockInfo info;
  // A live handle is needed for the tick chain to go on, so the info gets a fake one.
  info.Live = std::make_shared<testing::FakeMock>();
  Step(m, mockReadyMsg{info});
  const std::uint64_t first = m.anim.liveGen;
  EXPECT_TRUE(static_cast<bool>(Step(m, liveTickMsg{first}))) << "the current chain goes on";
  // This second service starts a newer chain but brings no handle of its own; the mock's handle is
  // what keeps the new chain going until it is cleared below.
  Step(m, localReadyMsg{LocalInfo{}});
  EXPECT_EQ(m.anim.liveGen, first + 1);
  EXPECT_FALSE(static_cast<bool>(Step(m, liveTickMsg{first}))) << "a second chain ends at its next tick";
  EXPECT_TRUE(static_cast<bool>(Step(m, liveTickMsg{first + 1})));
  m.mock.mockInfo = nullptr;
  EXPECT_FALSE(static_cast<bool>(Step(m, liveTickMsg{first + 1}))) << "no handle left";
  EXPECT_TRUE(m.acct.overview.Milestones.contains("mock"));
}

TEST(Loop, MilestoneIsSavedOnce) {
  int saved = 0;
  Deps d;
  d.MarkMilestone = [&](const std::string& name) {
    EXPECT_EQ(name, "mock");
    ++saved;
  };
  Model m = TestModel(d);
  Step(m, mockReadyMsg{MockInfo{}});
  // The first message already recorded the milestone in the model, so the save hook is not called
  // again.
  Step(m, mockReadyMsg{MockInfo{}});
  EXPECT_EQ(saved, 1);
}

}  // namespace
}  // namespace tui
