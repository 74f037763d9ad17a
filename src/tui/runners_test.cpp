/*
 * Runs the jobs directly, without a program loop, and checks the message each one ends in. Work
 * that waits for a stop is put on a second thread, so that the test can call the cancel function
 * and then join before it reads the message. The later tests cover the count of background work
 * and a bridge that has no program attached.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tui/testutil.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

// A message of the wrong type fails the expectation but still yields an empty result, so the
// checks after it do not read through a null pointer. The tests keep the message in a named
// variable because the reference may point into it.
const actionDoneMsg& Done(const Msg& m) {
  static actionDoneMsg none;
  const actionDoneMsg* d = m.As<actionDoneMsg>();
  EXPECT_NE(d, nullptr);
  return d ? *d : none;
}

TEST(Runners, MissingFunctionsGiveTheirCards) {
  Msg a = runActionResult(nullptr)();
  EXPECT_EQ(Done(a).Result.Title, "Action");
  EXPECT_EQ(Done(a).Result.ErrText, "action is not available");
  Msg so = runAction("Sign out", nullptr)();
  EXPECT_EQ(Done(so).Result.ErrText, "Sign out is not available");
  auto [job, cancel] = runCancellableResult("Team sync", nullptr);
  EXPECT_FALSE(cancel);
  Msg ts = job();
  EXPECT_EQ(Done(ts).Result.ErrText, "Team sync is not available");
  auto [opts, none] = runOptsAction<SyncOpts>("Sync", nullptr, SyncOpts{});
  EXPECT_FALSE(none);
  Msg sy = opts();
  EXPECT_EQ(Done(sy).Result.ErrText, "Sync is not available");
  // The generation, 7 here, has to come back even when there is no login function to call.
  Msg lm = startLogin(Deps{}, {}, 7).first();
  const loginDoneMsg* l = lm.As<loginDoneMsg>();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Err.Message(), "sign-in is not available");
  EXPECT_EQ(l->Gen, 7u);
  Msg sm = loadScenarios(Deps{})();
  const scenariosMsg* s = sm.As<scenariosMsg>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Err.Message(), "scenarios not available");
}

TEST(Runners, SignOutReportsCompletion) {
  Msg ok = runAction("Sign out", [](Ctx) { return lib::Error{}; })();
  ActionResult r = Done(ok).Result;
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Body, "Sign out complete.");
  Msg bad = runAction("Sign out", [](Ctx) { return lib::Err("keyring locked"); })();
  r = Done(bad).Result;
  EXPECT_EQ(r.ErrText, "keyring locked");
}

TEST(Runners, StoppedOptionsRunsReportStopped) {
  // Both ways a stopped function can answer: with false it reports "interrupted", which has to
  // turn into an OK card saying "Sync stopped."; with true its own body is kept.
  for (bool ok : {false, true}) {
    OptsFn<SyncOpts> sync = [ok](Ctx c, const SyncOpts& o, const LineFn& line) {
      EXPECT_EQ(o.Project, "app");
      EXPECT_FALSE(line) << "the wrapper of Run supplies the progress";
      while (!c.stop_requested()) std::this_thread::sleep_for(1ms);
      ActionResult r;
      r.OK = ok;
      r.ErrText = ok ? "" : "interrupted";
      r.Body = ok ? "all there" : "";
      return r;
    };
    auto [job, cancel] = runOptsAction<SyncOpts>("Sync", sync, SyncOpts{"app"});
    Msg out;
    std::thread t([&out, j = job] { out = j(); });
    // May come before the thread has entered the job. That is harmless to the test, because a stop
    // request stays set and the waiting loop sees it on its first check.
    cancel();
    t.join();
    ActionResult r = Done(out).Result;
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Title, "Sync");
    EXPECT_EQ(r.Body, ok ? "all there" : "Sync stopped.");
  }
}

// Sequence 0 becomes 9, 3 stays 3, a message of another type passes through, and an empty job
// stays empty.
TEST(Runners, StampGivesOnlyUnnumberedResultsTheSequence) {
  Job plain = [] { return Msg(actionDoneMsg{ActionResult{}, 0}); };
  Job numbered = [] { return Msg(actionDoneMsg{ActionResult{}, 3}); };
  Job other = [] { return Msg(statusMsg{}); };
  Msg p = stampAction(9, plain)();
  Msg n = stampAction(9, numbered)();
  EXPECT_EQ(Done(p).Seq, 9u);
  EXPECT_EQ(Done(n).Seq, 3u);
  EXPECT_TRUE(stampAction(9, other)().Is<statusMsg>());
  EXPECT_FALSE(stampAction(9, nullptr));
}

TEST(Runners, CancellationTexts) {
  EXPECT_FALSE(isCancelErr({}));
  EXPECT_TRUE(isCancelErr(lib::Err("context canceled")));
  EXPECT_TRUE(isCancelErr(lib::Err("run cancelled by user")));
  EXPECT_FALSE(isCancelErr(lib::Err("bind: address in use")));
}

TEST(Runners, ServiceStartersEndCleanOnCancel) {
  Deps d;
  d.StartMock = [](Ctx c, const MockStartOpts&, const std::function<void(const MockInfo&)>& ready) {
    ready(MockInfo{});  // no bridge: the report is dropped
    while (!c.stop_requested()) std::this_thread::sleep_for(1ms);
    // An error after the stop, which the starter has to swallow.
    return lib::Err("listener closed");
  };
  d.StartLocal = [](Ctx, const LocalStartOpts&, const std::function<void(const LocalInfo&)>&) {
    return lib::Err("bind: address in use");
  };
  Model m = testing::TestModel(d);
  // Set before startMock, which copies the generation at the call.
  m.mock.mockGen = 4;
  auto [job, cancel] = startMock(m, {});
  Msg out;
  std::thread t([&out, j = job] { out = j(); });
  cancel();
  t.join();
  const mockDoneMsg* md = out.As<mockDoneMsg>();
  ASSERT_NE(md, nullptr);
  EXPECT_FALSE(md->Err) << "a stopped stream ends without an error";
  EXPECT_EQ(md->Gen, 4u);

  // This one fails by itself with no stop requested, so its error must reach the message
  // unchanged.
  Msg sdm = startLocalService(m, {}).first();
  const serviceDoneMsg* sd = sdm.As<serviceDoneMsg>();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->Kind, "local");
  EXPECT_EQ(sd->Err.Message(), "bind: address in use");
  // StartReceiver was left unset above, so this takes the path of the missing function.
  Msg rdm = startReceiverService(m, {}).first();
  const serviceDoneMsg* rd = rdm.As<serviceDoneMsg>();
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->Err.Message(), "receiver is not available");
}

TEST(BackgroundWork, TrackedWorkIsWaitedFor) {
  // Atomic, because the job polls it on one thread while another sets it.
  std::atomic<bool> release{false};
  Job slow = tracked([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    return Msg();
  });
  // Wrapping a job does not count it; the count begins when the job is run. With slow built but
  // not started, the wait succeeds.
  EXPECT_TRUE(backgroundWork().wait(10ms)) << "nothing runs yet";
  std::thread t([j = slow] { (void)j(); });
  // Gives the thread time to enter the job; without the pause the next wait could find nothing
  // running yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(backgroundWork().wait(20ms));
  // The release comes from a third thread because the test thread is about to block in wait.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    release = true;
  });
  EXPECT_TRUE(backgroundWork().wait(5s));
  t.join();
  later.join();
  // A job that throws still ends its count.
  Job throws = tracked([]() -> Msg { throw std::runtime_error("boom"); });
  // The exception reaches the caller and the count is still taken down, so a wait of zero succeeds
  // right after it.
  EXPECT_THROW((void)throws(), std::runtime_error);
  EXPECT_TRUE(backgroundWork().wait(0ms));
}

TEST(Bridge, WithoutAProgram) {
  msgBridge b;
  b.send(statusMsg{});  // dropped, does not block
  int ran = 0;
  EXPECT_FALSE(b.withTerminalReleased([&] {
    ++ran;
    return lib::Error{};
  }));
  EXPECT_EQ(ran, 1) << "without a program the function runs directly";
  // A null function is accepted too and gives an empty error.
  EXPECT_FALSE(b.withTerminalReleased(nullptr));
}

}  // namespace
}  // namespace tui
