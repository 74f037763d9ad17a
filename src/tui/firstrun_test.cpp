/*
 * Checks when the first-run checklist appears, how its line reads at different widths and what
 * records the app milestone. The tests set the account state by hand and call the checklist
 * functions directly; one sends an overview message instead, to see home draw the line and move
 * its cursor. Styling is stripped from the line before it is compared, so the expected text holds
 * markers, labels and shortcuts.
 */
#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Step;
using testing::TestModel;

// A project that is open with nothing done yet; without a project the checklist stays hidden.
Model Fresh() {
  Model m = TestModel();
  m.acct.overview.Project = "/work/app";
  return m;
}

TEST(FirstRun, ShownOnlyForAnOpenProjectWithoutAnUrgentStep) {
  Model m = TestModel();
  m.acct.overview.Next.Key = "install";
  EXPECT_FALSE(showFirstRun(m)) << "no project";
  EXPECT_EQ(suggestedKey(m), "install");
  m = Fresh();
  EXPECT_TRUE(showFirstRun(m));
  EXPECT_EQ(suggestedKey(m), "login");
  for (const char* urgent : {"sync", "doctor"}) {
    m.acct.overview.Next.Key = urgent;
    EXPECT_FALSE(showFirstRun(m)) << urgent;
  }
  // Without a lock file install is an ordinary step, so the checklist stays.
  m.acct.overview.Next.Key = "install";
  EXPECT_TRUE(showFirstRun(m));
  m.acct.overview.Lockfile = true;
  EXPECT_FALSE(showFirstRun(m)) << "install is urgent once a lock file exists";
}

TEST(FirstRun, LineMarksDoneNextAndOpenSteps) {
  Model m = Fresh();
  EXPECT_EQ(termui::StripAnsi(firstRunLine(m, 200)),
            "GET STARTED  › Sign in  a   ○ Install the runtime   ○ Start mock data   ○ Connect an app");
  // The full line takes 88 columns, so 60 forces the short form.
  EXPECT_EQ(termui::StripAnsi(firstRunLine(m, 60)), "GET STARTED 0/4  › Sign in  a");
  m.acct.status.LoggedIn = true;
  m.acct.overview.Lockfile = true;
  EXPECT_EQ(termui::StripAnsi(firstRunLine(m, 200)),
            "GET STARTED  ✓ Sign in   ✓ Install the runtime   › Start mock data  m   ○ Connect an app");
  m.acct.overview.Milestones = {"mock"};
  // Login, lock file and the mock milestone make three of four.
  EXPECT_EQ(termui::StripAnsi(firstRunLine(m, 40)), "GET STARTED 3/4  › Connect an app  n");
  m.acct.overview.Milestones = {"mock", "app"};
  EXPECT_FALSE(showFirstRun(m));
}

TEST(FirstRun, HomeShowsItAndTheCursorFollows) {
  Model m = TestModel();
  Overview o;
  o.Project = "/work/app";
  Step(m, overviewMsg{o});
  EXPECT_TRUE(testing::Shows(m, "GET STARTED  › Sign in  a"));
  EXPECT_EQ(m.nav.cursor, 9) << "the cursor rests on Sign in";
}

TEST(FirstRun, LiveMilestones) {
  int saved = 0;
  Deps d;
  d.MarkMilestone = [&](const std::string&) { ++saved; };
  Model m = TestModel(d);
  auto local = std::make_shared<testing::FakeLocal>();
  // Requests came in, but the snapshot's EverConnected is left unset, and that is what counts for
  // the local server.
  local->snap.Requests = 12;
  m.run.localInfo = std::make_shared<const LocalInfo>(LocalInfo{"127.0.0.1:8083", "", "", "", "", local});
  noteLiveMilestones(m);
  EXPECT_FALSE(m.acct.overview.Milestones.contains("app")) << "traffic alone is not an app";
  auto recv = std::make_shared<testing::FakeReceiver>();
  recv->snap.Received = 1;
  m.run.receiverInfo = std::make_shared<const ReceiverInfo>(ReceiverInfo{"", "", "", "", false, recv});
  noteLiveMilestones(m);
  EXPECT_TRUE(m.acct.overview.Milestones.contains("app"));
  auto mock = std::make_shared<testing::FakeMock>();
  MockInfo info;
  info.Live = mock;
  m.mock.mockInfo = std::make_shared<const MockInfo>(info);
  noteLiveMilestones(m);
  // The early return comes before any of the sources is asked.
  EXPECT_EQ(mock->taken, 0) << "no snapshots once the milestone is there";
  // Two calls came after the receiver's payload, yet the callback ran once.
  EXPECT_EQ(saved, 1);
}

}  // namespace
}  // namespace tui
