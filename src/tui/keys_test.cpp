/*
 * Feeds key presses and finished-action messages to a test model, then checks the fields and the
 * drawn text they leave behind. Each test builds its own models, but the action counter is shared
 * by the whole process, so action numbers are compared with one another and not with fixed values.
 * Where a test starts an action directly, it drops the returned command and hands in an
 * actionDoneMsg when it needs a result. Only the sign-in test runs a job itself, on a second
 * thread.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tui/testutil.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::Key;
using testing::Shows;
using testing::Step;
using testing::TestModel;

// The first j must be used up by the splash: the cursor stays at 0, and only the second j moves it
// to 1.
TEST(Keys, SplashEndsOnAnyKeyAndNothingElse) {
  Model m = TestModel();
  m.anim.splash = 4;
  Key(m, "j");
  EXPECT_EQ(m.anim.splash, -1);
  EXPECT_EQ(m.nav.cursor, 0);
  Key(m, "j");
  EXPECT_EQ(m.nav.cursor, 1);
}

TEST(Keys, CtrlCQuitsFromEveryViewAfterStoppingWork) {
  for (int view : {kHome, kLogin, kHelp, kAction, kMockHub, kMockRun, kInstallHub, kSectionHub, kForm, kConnect}) {
    Model m = TestModel();
    m.nav.view = view;
    int stopped = 0;
    m.mock.mockCancel = [&] { ++stopped; };
    m.login.loginCancel = [&] { ++stopped; };
    Cmd c = Key(m, "ctrl+c");
    EXPECT_TRUE(static_cast<bool>(c)) << view;
    EXPECT_GE(stopped, 1) << view;
    EXPECT_FALSE(m.login.loginCancel) << view;
  }
}

TEST(Keys, PageKeysScroll) {
  Model m = TestModel({}, 70, 30);
  // The body has 36 lines and the window shows 24, which leaves 12 to scroll. pgdown asks for 23
  // and stops at 12; ctrl+u and ctrl+d move 15, half of 30, and are held at 0 and 12.
  ASSERT_EQ(maxScroll(m), 12);
  Key(m, "pgdown");
  EXPECT_EQ(m.nav.scrollY, 12) << "a window less one line, held to the end";
  Key(m, "ctrl+u");
  EXPECT_EQ(m.nav.scrollY, 0) << "half the height";
  Key(m, "ctrl+d");
  EXPECT_EQ(m.nav.scrollY, 12);
  EXPECT_TRUE(Shows(m, "↑ 13–36 of 36"));
}

TEST(Keys, ScrollOffsetBelongsToOneView) {
  Model m = TestModel({}, 70, 30);
  // Home is scrolled to its end first, since an offset shared between views would then open help
  // part way down.
  Key(m, "pgdown");
  Key(m, "?");
  ASSERT_EQ(m.nav.view, kHelp);
  EXPECT_TRUE(Shows(m, "Help")) << "the help screen shows from the top";
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_TRUE(Shows(m, "↑ 13–36 of 36")) << "home keeps its own offset";
}

TEST(Keys, BackFromTheActionView) {
  struct Case {
    int back;
    bool mock_running;
    int want;
  };
  // kMockRun gives way to its hub without mockInfo and is kept with it. kForm falls back to home
  // because the model holds no form, while goBack puts no condition on kConfigHub.
  const Case cases[] = {{kMockRun, false, kMockHub}, {kMockRun, true, kMockRun}, {kLocalRun, false, kLocalHub},
                        {kReceiverRun, false, kReceiverHub}, {kForm, false, kHome}, {kConfigHub, false, kConfigHub}};
  for (const Case& c : cases) {
    Model m = TestModel();
    startActionBack(m, "Run", c.back, runActionResult(nullptr));
    if (c.mock_running) m.mock.mockInfo = std::make_shared<const MockInfo>();
    int cancelled = 0;
    m.act.actionCancel = [&] { ++cancelled; };
    Key(m, "enter");
    EXPECT_EQ(m.nav.view, kAction) << "enter does nothing while the action runs";
    Key(m, "esc");
    EXPECT_EQ(m.nav.view, c.want) << c.back;
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(m.act.actionSeq, 0u);
    EXPECT_FALSE(m.act.actionBusy);
  }
}

TEST(Keys, GotoOpensTheNamedScreen) {
  Model m = TestModel();
  startActionBack(m, "Env", kHome, nullptr);
  ActionResult r;
  r.OK = true;
  r.Goto = "doctor";
  Step(m, actionDoneMsg{r, 0});
  Key(m, "g");
  // This is the entry's index in the menu, counted from 0, so adding or removing an entry above it
  // changes the number.
  EXPECT_EQ(m.nav.cursor, 18);
  EXPECT_EQ(m.act.actionTitle, "Doctor");

  Model n = TestModel();
  startActionBack(n, "Env", kHome, nullptr);
  r.Goto = "record";
  Step(n, actionDoneMsg{r, 0});
  Key(n, "g");
  EXPECT_EQ(n.nav.view, kScenarioPick);
  EXPECT_EQ(n.mock.mockPickMode, "record");

  r.Goto = "nowhere";
  startActionBack(n, "Env", kHome, nullptr);
  Step(n, actionDoneMsg{r, 0});
  Key(n, "g");
  EXPECT_EQ(n.nav.view, kAction);
}

TEST(Keys, PauseAndResumeARerunnableAction) {
  Model m = TestModel();
  int runs = 0;
  auto rerun = std::make_shared<const ModelStep>([&runs](Model x) -> std::pair<Model, Cmd> {
    ++runs;
    Cmd c = startActionBack(x, "Sync", kHome, nullptr);
    return {std::move(x), std::move(c)};
  });
  startActionBack(m, "Sync", kHome, nullptr);
  // Set after the start, because startActionBack clears actionRerun; the same holds for the cancel
  // function below, which a start over a busy action would call.
  m.act.actionRerun = rerun;
  int cancelled = 0;
  m.act.actionCancel = [&] { ++cancelled; };
  Key(m, "p");
  Key(m, "p");
  EXPECT_TRUE(m.act.actionPausing);
  EXPECT_EQ(cancelled, 1) << "a second p while pausing does nothing";
  // The result is not OK, yet with actionPausing set it must end as a pause and not as a failure.
  // The message carries the current number, which pausing has left in place.
  Step(m, actionDoneMsg{ActionResult{}, m.act.actionSeq});
  EXPECT_TRUE(m.act.actionPaused);
  EXPECT_TRUE(Shows(m, "Paused"));
  EXPECT_TRUE(Shows(m, "nothing downloaded yet"));
  const std::uint64_t before = m.act.actionSeq;
  Key(m, "r");
  EXPECT_EQ(runs, 1);
  EXPECT_GT(m.act.actionSeq, before);
}

TEST(Keys, InlineQuestion) {
  Model m = TestModel();
  int ran = 0;
  auto step = std::make_shared<ModelStep>([&ran](Model x) -> std::pair<Model, Cmd> {
    ++ran;
    return {std::move(x), Cmd{}};
  });
  m.ix.confirm = inlineConfirm{"Stop the stream?", "Stop", "Keep it", step};
  EXPECT_TRUE(Shows(m, "? Stop the stream?"));
  // The answer is case-sensitive: a capital Y neither runs the step nor closes the question, and
  // it does not reach the home screen behind it.
  Key(m, "Y");
  EXPECT_TRUE(m.ix.confirm) << "other keys are swallowed";
  EXPECT_EQ(m.nav.view, kHome);
  Key(m, "y");
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(m.ix.confirm);
  m.ix.confirm = inlineConfirm{"Again?", "Go", "No", step};
  Key(m, "esc");
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(m.ix.confirm);
}

TEST(Keys, BootKeys) {
  struct Case {
    std::string key;
    int view;
  };
  const Case cases[] = {{"mock", kMockHub}, {"install", kInstallHub}, {"runtime", kInstallHub}, {"config", kConfigHub},
                        {"zxmhub", kSectionHub}, {"guardhub", kSectionHub}, {"explain", kExplain},
                        {"nothing", kHome}, {"whoami", kAction}};
  for (const Case& c : cases) {
    Model m = TestModel();
    handleBoot(m, c.key, {});
    EXPECT_EQ(m.nav.view, c.view) << c.key;
  }
  Model m = TestModel();
  handleBoot(m, "install", {"runtime", "sdk-swift"});
  EXPECT_EQ(m.nav.view, kForm);
  EXPECT_EQ(m.forms.formArgs, (std::vector<std::string>{"runtime", "sdk-swift"}));
  Model e = TestModel();
  handleBoot(e, "explain", {});
  EXPECT_EQ(e.ex.explainErr, "explain is not available");
}

TEST(Keys, SignInFromTheBootKeyCopiesAndCancels) {
  testing::FakeSystem sys;
  std::atomic<bool> stopped{false};
  Deps d;
  // Returns only once a stop is requested, so a cancel that does not get through shows up as a
  // test that hangs in join.
  d.Login = [&](Ctx c, const LoginOpts&, const LoginCallbacks&) {
    while (!c.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
    return lib::Err("context canceled");
  };
  Model m = TestModel(d);
  handleBoot(m, "login", {});
  EXPECT_EQ(m.nav.view, kLogin);
  ASSERT_TRUE(m.login.loginCancel);
  // A second job is made by hand so that the test can run and cancel it. Its cancel is separate
  // from the one in the model, which the esc below has to clear.
  auto [job, cancel] = startLogin(m.deps(), {}, m.login.loginGen);
  std::thread t([j = job] { (void)j(); });
  cancel();
  t.join();
  EXPECT_TRUE(stopped);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_FALSE(m.login.loginCancel);
}

}  // namespace
}  // namespace tui
