/*
 * Drives the hub lists, the service life cycle and the running cards through a test model, then
 * checks its fields and the text it shows. The early tests call the cursor and key functions
 * directly; later ones send key names through Key and messages through Step, so that the model's
 * own dispatch is covered too. The service tests deliver the ready and end messages by hand, which
 * lets them choose the order and the generation number of a report.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/form.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Key;
using testing::Shows;
using testing::Step;
using testing::TestModel;

// The keys and shortcuts are those of the local hub while its service is up, in the same order.
std::vector<verbItem> threeVerbs() {
  return {{"live", "Open live view", "", "o"}, {"stop", "Stop", "", "s"}, {"cleanup", "Clean up", "", "c"}};
}

TEST(VerbHub, KeysMoveThePickAndLeave) {
  struct Case {
    int cursor;
    std::string key;
    int wantCursor;
    std::string wantKey;
    bool wantLeave;
  };
  // Rows 0, 1 and 2 are live, stop and cleanup. The case starting at 5 stands for a cursor left
  // past the end: enter picks nothing and leaves it at 5. The case "c" from 0 shows a shortcut
  // both picking its row and moving the cursor there.
  const std::vector<Case> cases = {
      {0, "up", 0, "", false},       {1, "k", 0, "", false},         {1, "down", 2, "", false},
      {2, "j", 2, "", false},        {1, "enter", 1, "stop", false}, {2, " ", 2, "cleanup", false},
      {5, "enter", 5, "", false},    {0, "c", 2, "cleanup", false},  {2, "o", 0, "live", false},
      {1, "b", 1, "", true},         {1, "esc", 1, "", true},        {1, "x", 1, "", false},
  };
  for (const auto& c : cases) {
    int cursor = c.cursor;
    verbPick got = handleVerbHub(threeVerbs(), cursor, c.key);
    // All cases share this loop, so the message names the key and the starting row.
    EXPECT_EQ(cursor, c.wantCursor) << c.key << " from " << c.cursor;
    EXPECT_EQ(got.key, c.wantKey) << c.key << " from " << c.cursor;
    EXPECT_EQ(got.leave, c.wantLeave) << c.key << " from " << c.cursor;
  }
  // Navigation keys win over a row that would claim them as its shortcut.
  std::vector<verbItem> greedy = {{"first", "First", "", "j"}, {"second", "Second", "", "b"}};
  int cursor = 0;
  EXPECT_EQ(handleVerbHub(greedy, cursor, "j").key, "");
  EXPECT_EQ(cursor, 1);
  EXPECT_TRUE(handleVerbHub(greedy, cursor, "b").leave);
  // An empty list never picks and never moves the cursor below 0.
  cursor = 0;
  EXPECT_EQ(handleVerbHub({}, cursor, "down").key, "");
  EXPECT_EQ(cursor, 0);
  // With no rows, cursor 0 already fails the range check, so the list is never indexed.
  EXPECT_EQ(handleVerbHub({}, cursor, "enter").key, "");
}

TEST(HubCursor, BelongsToOneHubAndFallsBackWhenTheListShrinks) {
  Model m = TestModel();
  openLocalHub(m);
  // The starting flag alone gives three rows, which is what lets two moves down reach row 2.
  m.run.localStarting = true;
  Key(m, "down");
  Key(m, "down");
  EXPECT_EQ(hubCursor(m, hubLen(m)), 2);

  // The service stopped by itself: two rows left, the cursor comes back to the first.
  m.run.localStarting = false;
  EXPECT_EQ(hubLen(m), 2);
  EXPECT_EQ(hubCursor(m, hubLen(m)), 0);
  // hubCursor only reads, so the stored cursor is still 2 here. The key first claims it as 0 and
  // then moves it to 1.
  Key(m, "down");
  EXPECT_EQ(m.hubs.svcCursor, 1);

  // Another hub starts on its first row.
  m.nav.view = kReceiverHub;
  // The stored cursor is 1 and would fit a list of 3, so the 0 comes from the owner check and not
  // from the range check.
  EXPECT_EQ(hubCursor(m, 3), 0);

  // Two section hubs share one view number; the hub key tells them apart.
  m.nav.view = kSectionHub;
  m.hubs.hubID = "one";
  claimHubCursor(m, 4);
  // The row is set after the claim, so it belongs to hub "one". Below, only the hub key changes,
  // while view and length stay the same.
  m.hubs.svcCursor = 3;
  EXPECT_EQ(hubCursor(m, 4), 3);
  m.hubs.hubID = "two";
  EXPECT_EQ(hubCursor(m, 4), 0);
}

TEST(HubCursor, LengthFollowsTheServiceState) {
  Model m = TestModel();
  m.nav.view = kLocalHub;
  EXPECT_EQ(hubLen(m), 2);
  // An info with empty fields is enough: its presence is what counts, not its contents.
  m.run.localInfo = std::make_shared<const LocalInfo>();
  EXPECT_EQ(hubLen(m), 3);
  m.nav.view = kReceiverHub;
  // The local service is still up at this point, so the single row shows that the two services are
  // counted apart.
  EXPECT_EQ(hubLen(m), 1);
  m.run.recvStarting = true;
  EXPECT_EQ(hubLen(m), 2);
  m.nav.view = kConfigHub;
  EXPECT_EQ(hubLen(m), 2);
  m.nav.view = kSectionHub;
  m.hubs.hubID = "no-such-hub";
  EXPECT_EQ(hubLen(m), 0);
  m.nav.view = kHome;
  EXPECT_EQ(hubLen(m), 0);
}

TEST(LeaveHub, ReturnsWhereTheHubWasOpenedFrom) {
  Model m = TestModel();
  // Opened from home: back goes home.
  Key(m, "p");
  ASSERT_EQ(m.nav.view, kLocalHub);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);

  // Opened from the connect screen: back returns there, once.
  m.nav.view = kConnect;
  // The same key as from home, but here the connect screen gets recorded as the return.
  Key(m, "p");
  ASSERT_EQ(m.nav.view, kLocalHub);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kConnect);
  // Both fields are back at home after one use, so leaving again would not return to the connect
  // screen.
  EXPECT_EQ(m.nav.hubBack, kHome);
  EXPECT_EQ(m.nav.hubBackFor, kHome);

  // A return recorded for another hub does not apply.
  m.nav.view = kLocalHub;
  // The record is written by hand, since openLocalHub would reset it.
  m.nav.hubBack = kConnect;
  m.nav.hubBackFor = kInstallHub;
  leaveHub(m, kLocalHub);
  EXPECT_EQ(m.nav.view, kHome);

  // The receiver hub always goes home and leaves the recorded return alone.
  openReceiverHub(m);
  m.nav.hubBack = kConnect;
  m.nav.hubBackFor = kLocalHub;
  Key(m, "b");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_EQ(m.nav.hubBackFor, kLocalHub);

  // Opening the local platform hub afresh forgets an earlier return.
  openLocalHub(m);
  EXPECT_EQ(m.nav.hubBack, kHome);
  EXPECT_EQ(m.nav.hubBackFor, kHome);
}

TEST(LocalHub, StatesVerbsAndTheirKeys) {
  Model m = TestModel();
  openLocalHub(m);
  EXPECT_TRUE(Shows(m, "○ stopped"));
  EXPECT_TRUE(Shows(m, "Start the platform"));
  EXPECT_TRUE(Shows(m, "Clean up"));
  EXPECT_FALSE(Shows(m, "Open live view"));

  // Stopped: "s" opens the form.
  Key(m, "s");
  EXPECT_EQ(m.nav.view, kForm);
  EXPECT_EQ(m.forms.formKind, "local");
  EXPECT_TRUE(Shows(m, "Start local platform"));

  // Starting: the spinner line and the three verbs; "s" only asks.
  m = TestModel();
  openLocalHub(m);
  m.run.localStarting = true;
  EXPECT_TRUE(Shows(m, "starting…"));
  EXPECT_TRUE(Shows(m, "Open live view"));
  EXPECT_TRUE(Shows(m, "Stop the platform"));
  Key(m, "s");
  EXPECT_EQ(m.nav.view, kLocalHub);
  // The confirm must exist before its fields are read, so a failure ends the test here.
  ASSERT_TRUE(m.ix.confirm);
  EXPECT_EQ(m.ix.confirm->prompt, "Stop the local platform? Apps lose it");
  EXPECT_EQ(m.ix.confirm->keep, "Keep running");

  // Running wins over the starting flag.
  LocalInfo info;
  info.Address = "http://127.0.0.1:8083";
  // The starting flag is still set from the step above, so both states hold at once and hubState
  // has to choose.
  m.run.localInfo = std::make_shared<const LocalInfo>(info);
  // The open question is dropped so that the page and the next key are tested without it.
  m.ix.confirm.reset();
  EXPECT_TRUE(Shows(m, "● Listening  http://127.0.0.1:8083"));
  EXPECT_FALSE(Shows(m, "starting…"));

  Key(m, "c");
  EXPECT_EQ(m.forms.formKind, "cleanup");
  EXPECT_TRUE(Shows(m, "Clean up HTTPS"));
}

TEST(ReceiverHub, StatesAndVerbs) {
  Model m = TestModel();
  openReceiverHub(m);
  EXPECT_TRUE(Shows(m, "ZXI receiver"));
  EXPECT_TRUE(Shows(m, "○ stopped"));
  EXPECT_TRUE(Shows(m, "Start receiving"));
  // The cursor is on row 0, and the stopped receiver has only the start verb there.
  Key(m, "enter");
  EXPECT_EQ(m.forms.formKind, "receiver");

  m = TestModel();
  openReceiverHub(m);
  ReceiverInfo info;
  info.Endpoint = "http://0.0.0.0:8787/v1/zxi/import";
  m.run.receiverInfo = std::make_shared<const ReceiverInfo>(info);
  EXPECT_TRUE(Shows(m, "● Receiving  http://0.0.0.0:8787/v1/zxi/import"));
  EXPECT_TRUE(Shows(m, "Stop receiving"));
  // The info has no live handle, yet the verb still opens the running view, which then draws its
  // plain card.
  Key(m, "o");
  EXPECT_EQ(m.nav.view, kReceiverRun);
  m.nav.view = kReceiverHub;
  Key(m, "s");
  ASSERT_TRUE(m.ix.confirm);
  EXPECT_EQ(m.ix.confirm->prompt, "Stop the receiver? Senders get errors");
}

// A starter the test drives: every call is counted and blocks until its stop comes.
Deps countingStarters(std::shared_ptr<int> local_calls) {
  Deps d;
  // The lambda holds its own shared pointer, so the counter lives as long as any copy of the
  // function.
  d.StartLocal = [local_calls](Ctx, const LocalStartOpts&, const std::function<void(const LocalInfo&)>&) {
    ++*local_calls;
    return lib::Error{};
  };
  return d;
}

// Follows the generation number through a whole cycle: the first start is 1 and the undo starts 2.
// An end report with number 1 is then ignored, while the same report with number 2 ends on the
// result card.
TEST(LocalService, StopUndoAndAStaleEndReport) {
  auto calls = std::make_shared<int>(0);
  Model m = TestModel(countingStarters(calls));
  LocalStartOpts o;
  // The port is checked again after the undo, to show that the options of the stopped run were
  // kept.
  o.Port = 18083;
  startLocal(m, o);
  EXPECT_EQ(m.hubs.localGen, 1u);
  EXPECT_EQ(m.nav.view, kLocalRun);
  EXPECT_TRUE(Shows(m, "Starting local platform…"));
  EXPECT_EQ(splitView(viewContent(m)).keys, "s / esc  stop");

  // esc keeps the start going and shows the hub's starting state.
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kLocalHub);
  EXPECT_TRUE(m.run.localStarting);
  EXPECT_TRUE(Shows(m, "starting…"));

  LocalInfo info;
  info.Address = "http://127.0.0.1:18083";
  // The ready message is what stores the info, which turns the hub from starting to running.
  Step(m, localReadyMsg{info});
  ASSERT_TRUE(m.run.localInfo);

  Key(m, "s");
  ASSERT_TRUE(m.ix.confirm);
  Key(m, "y");
  // Info and cancel function are gone as soon as the stop is confirmed, before any end report has
  // come in.
  EXPECT_FALSE(m.run.localInfo);
  EXPECT_FALSE(m.hubs.localCancel);
  EXPECT_EQ(m.nav.view, kLocalHub);
  ASSERT_TRUE(m.ix.toast);
  EXPECT_EQ(m.ix.toast->text, "Stopped the local platform");

  // The undo starts the same options under a new generation.
  Key(m, "u");
  EXPECT_EQ(m.hubs.localGen, 2u);
  EXPECT_TRUE(m.run.localStarting);
  ASSERT_TRUE(m.ix.lastLocal);
  EXPECT_EQ(m.ix.lastLocal->Port, 18083);

  // The stopped run's end report arrives late and changes nothing.
  Step(m, serviceDoneMsg{"local", lib::Err("local server failed to listen on 127.0.0.1:18083: in use"), 1});
  EXPECT_TRUE(m.run.localStarting);
  EXPECT_EQ(m.nav.view, kLocalRun);

  // The current run's failure is the result card of the platform, returning to the hub.
  Step(m, serviceDoneMsg{"local", lib::Err("local server failed to listen on 127.0.0.1:18083: in use"), 2});
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_TRUE(Shows(m, "local server failed to listen on"));
  EXPECT_EQ(m.act.actionBack, kLocalHub);
}

TEST(LocalService, ASecondStartCancelsTheFirst) {
  Model m = TestModel(countingStarters(std::make_shared<int>(0)));
  startLocal(m, {});
  bool first_cancelled = false;
  // The real cancel function is swapped for one that records its call, so the second start can be
  // seen using it.
  m.hubs.localCancel = [&first_cancelled] { first_cancelled = true; };
  startLocal(m, {});
  EXPECT_TRUE(first_cancelled);
  EXPECT_EQ(m.hubs.localGen, 2u);
  // The second run must have a cancel function of its own, otherwise it could not be stopped.
  EXPECT_TRUE(m.hubs.localCancel);
}

TEST(LocalService, MissingStartersEndOnTheirCards) {
  struct Case {
    bool local;
    std::string title, text;
  };
  for (const auto& c : {Case{true, "Local platform", "local is not available"},
                        Case{false, "Receiver", "receiver is not available"}}) {
    Model m = TestModel();
    if (c.local) {
      startLocal(m, {});
    } else {
      startReceiver(m, {});
    }
    // The job is taken out and run here, and its message is then stepped into the model, so the
    // card comes from the job's own result.
    auto job = c.local ? startLocalService(m, {}).first : startReceiverService(m, {}).first;
    ASSERT_TRUE(job);
    Step(m, job());
    EXPECT_EQ(m.nav.view, kAction) << c.text;
    EXPECT_TRUE(Shows(m, c.title)) << c.text;
    EXPECT_TRUE(Shows(m, c.text));
    EXPECT_EQ(m.act.actionBack, c.local ? kLocalHub : kReceiverHub);
  }
}

TEST(ServiceCards, RunningWithoutALiveHandle) {
  Model m = TestModel();
  LocalInfo info;
  info.Address = "http://127.0.0.1:8083";
  // At 30 characters the key is longer than the 12 dots mask allows, so the checks below can show
  // that the dots do not reveal its length.
  info.APIKey = std::string(30, 'k');
  info.HTTPSURL = "https://local.tessarin.test:8443";
  info.TrustWarning = "The local CA is not trusted automatically on this platform. Browsers will warn until you "
                      "trust it manually: /home/me/.tessarin/certs/ca.pem";
  m.run.localInfo = std::make_shared<const LocalInfo>(info);
  m.nav.view = kLocalRun;
  EXPECT_TRUE(Shows(m, "Local running"));
  EXPECT_TRUE(Shows(m, "●  listening"));
  EXPECT_TRUE(Shows(m, "https://local.tessarin.test:8443"));
  EXPECT_TRUE(Shows(m, "API key      " + mask(info.APIKey)));
  EXPECT_FALSE(Shows(m, mask(info.APIKey) + "•"));
  EXPECT_EQ(mask(info.APIKey), mask(std::string(12, 'x')));
  EXPECT_FALSE(Shows(m, "kkkk"));
  // Only a short phrase is looked for, because the card wraps the long warning.
  EXPECT_TRUE(Shows(m, "Browsers will warn"));
  EXPECT_EQ(splitView(viewContent(m)).keys, "s stop  ·  esc back");
  // The web address was left empty, so its row is dropped and not shown blank.
  EXPECT_FALSE(Shows(m, "Dashboard"));

  ReceiverInfo r;
  r.Endpoint = "http://0.0.0.0:8787/v1/zxi/import";
  r.Token = "kq_12345";
  r.Format = "json";
  m.run.receiverInfo = std::make_shared<const ReceiverInfo>(r);
  m.nav.view = kReceiverRun;
  EXPECT_TRUE(Shows(m, "Receiver running"));
  EXPECT_TRUE(Shows(m, "discarded (set \"Write to\" to keep payloads)"));
  // Values start 13 columns after the label begins: "Gzip" takes 4 and 9 spaces, "Writing" takes 7
  // and 6.
  EXPECT_TRUE(Shows(m, "Gzip         off"));
  r.Gzip = true;
  r.Out = "/tmp/exports";
  // The model points to a constant copy, so changes to r show up only after a new one is stored.
  m.run.receiverInfo = std::make_shared<const ReceiverInfo>(r);
  EXPECT_TRUE(Shows(m, "Gzip         on"));
  EXPECT_TRUE(Shows(m, "Writing      /tmp/exports"));
  EXPECT_TRUE(Shows(m, mask("kq_12345")));
  EXPECT_FALSE(Shows(m, "kq_12345"));
}

TEST(ServiceMask, OneDotPerCharacterUpToTwelve) {
  // size() counts bytes and the dot takes three in UTF-8, so the expected sizes are multiples of
  // the dot's own: 36 for twelve dots and 15 for five.
  EXPECT_EQ(mask(std::string(30, 'a')).size(), 12 * std::string("•").size());
  EXPECT_EQ(mask("abcde").size(), 5 * std::string("•").size());
  EXPECT_EQ(mask(""), "");
}

}  // namespace
}  // namespace tui
