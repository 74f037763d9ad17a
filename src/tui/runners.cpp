// The runners: every call into a service function that may take time becomes a loop
// command that ends in one message, with the fallback of a missing function, the
// report of a stopped run and the tag that lets the loop drop a stale result.
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "tui/model.h"

namespace tui {

// Matches on the message text, since the error is read here as nothing but a string: both
// spellings count, anywhere in it, in lower case. "run cancelled by user" matches, "bind: address
// in use" does not, and an empty error is no cancellation.
bool isCancelErr(const lib::Error& e) {
  if (!e) return false;
  std::string t = e.Message();
  return t.find("canceled") != std::string::npos || t.find("cancelled") != std::string::npos;
}

// Sequence 0 means "not numbered yet", so a result that already carries a number keeps it:
// stamping with 9 turns 0 into 9 but leaves 3 alone. An empty job is handed back empty, so the
// caller can still test it.
Job stampAction(std::uint64_t seq, Job j) {
  if (!j) return j;
  return Job([j, seq]() -> Msg {
    // The work learns its own number here (RunningActionSeq), so that what it reports
    // from other threads carries it.
    struct running {
      // The value found in the slot on entry. The destructor puts it back even when the job
      // throws, so a later or enclosing run does not see this number.
      std::uint64_t saved;
      explicit running(std::uint64_t s) : saved(std::exchange(runningActionSlot(), s)) {}
      ~running() { runningActionSlot() = saved; }
    } mark(seq);
    Msg msg = j();
    if (auto* d = msg.As<actionDoneMsg>(); d && d->Seq == 0) {
      actionDoneMsg stamped = *d;
      stamped.Seq = seq;
      return stamped;
    }
    return msg;
  });
}

// The missing function is looked for when the job runs, so its error takes the same message path
// as a real result. A default stop_token has no source behind it and never reports a stop.
Job runActionResult(ResultFn fn) {
  return Job([fn]() -> Msg {
    if (!fn) {
      ActionResult r;
      r.Title = "Action";
      r.ErrText = "action is not available";
      return actionDoneMsg{r, 0};
    }
    return actionDoneMsg{fn(std::stop_token{}), 0};
  });
}

// Success is an empty error: only then is OK set and the body built from the title, as in "Sign
// out complete."
Job runAction(const std::string& title, std::function<lib::Error(Ctx)> fn) {
  return Job([title, fn]() -> Msg {
    ActionResult r;
    r.Title = title;
    if (!fn) {
      r.ErrText = title + " is not available";
    } else if (lib::Error e = fn(std::stop_token{})) {
      r.ErrText = e.Message();
    } else {
      r.OK = true;
      r.Body = title + " complete.";
    }
    return actionDoneMsg{r, 0};
  });
}

// The job and the cancel function share one stop source, which lives as long as either of them.
// Without a function there is nothing to stop and the cancel function is empty, so test it before
// calling it.
std::pair<Job, contextCancel> runCancellableResult(const std::string& title, ResultFn fn) {
  if (!fn) {
    ActionResult r;
    r.Title = title;
    r.ErrText = title + " is not available";
    return {Job([r] { return Msg(actionDoneMsg{r, 0}); }), {}};
  }
  auto src = std::make_shared<std::stop_source>();
  Job c([fn, title, src]() -> Msg {
    ActionResult r = fn(src->get_token());
    // A title set by the function wins; the caller's title only fills a gap.
    if (r.Title.empty()) r.Title = title;
    return actionDoneMsg{std::move(r), 0};
  });
  return {std::move(c), [src] { src->request_stop(); }};
}

// The login function and its options are copied into the job, so neither d nor o has to outlive
// this call. The generation comes back in the done message on both paths.
std::pair<Job, contextCancel> startLogin(const Deps& d, const LoginOpts& o, std::uint64_t gen) {
  auto login = d.Login;
  if (!login) return {Job([gen] { return Msg(loginDoneMsg{lib::Err("sign-in is not available"), gen}); }), {}};
  auto src = std::make_shared<std::stop_source>();
  Job c([login, o, gen, src]() -> Msg { return loginDoneMsg{login(src->get_token(), o, LoginCallbacks{}), gen}; });
  return {std::move(c), [src] { src->request_stop(); }};
}

namespace {

// The one pattern of the three service starters.
template <class Opts, class Info, class Ready, class Done>
std::pair<Job, contextCancel> startService(
    const std::function<lib::Error(Ctx, const Opts&, const std::function<void(const Info&)>&)>& fn,
    std::shared_ptr<msgBridge> bridge, const Opts& o, std::uint64_t gen, const std::string& missing, Ready ready,
    Done done) {
  if (!fn) return {Job([done, missing, gen] { return done(lib::Err(missing), gen); }), {}};
  auto src = std::make_shared<std::stop_source>();
  Job c([fn, bridge, o, gen, src, ready, done]() -> Msg {
    // Readiness is reported through the bridge while fn is still running; the job's own return
    // value is kept for the end of the service. Without a bridge the report is dropped.
    lib::Error err = fn(src->get_token(), o, [bridge, ready](const Info& info) {
      if (bridge) bridge->send(ready(info));
    });
    // A stopped service often ends with an error of its own, such as "listener closed". Once a
    // stop was requested that is a normal end, so the error is emptied; a failure with no stop
    // behind it is passed on.
    if (err && (src->stop_requested() || isCancelErr(err))) err = {};
    return done(std::move(err), gen);
  });
  // Tracked, so that backgroundWork().wait() counts the service while it runs.
  return {tracked(std::move(c)), [src] { src->request_stop(); }};
}

}  // namespace

// The generation is read from the model during this call, so a new number has to be set before the
// start.
std::pair<Job, contextCancel> startMock(const Model& m, const MockStartOpts& o) {
  return startService<MockStartOpts, MockInfo>(
      m.deps().StartMock, m.look.bridge, o, m.mock.mockGen, "mock is not available",
      [](const MockInfo& i) { return Msg(mockReadyMsg{i}); },
      [](lib::Error e, std::uint64_t g) { return Msg(mockDoneMsg{std::move(e), g}); });
}

std::pair<Job, contextCancel> startLocalService(const Model& m, const LocalStartOpts& o) {
  return startService<LocalStartOpts, LocalInfo>(
      m.deps().StartLocal, m.look.bridge, o, m.hubs.localGen, "local is not available",
      [](const LocalInfo& i) { return Msg(localReadyMsg{i}); },
      [](lib::Error e, std::uint64_t g) { return Msg(serviceDoneMsg{"local", std::move(e), g}); });
}

// Shares its done message with the local service; the kind string tells the two apart, and each is
// numbered from its own generation.
std::pair<Job, contextCancel> startReceiverService(const Model& m, const ReceiverStartOpts& o) {
  return startService<ReceiverStartOpts, ReceiverInfo>(
      m.deps().StartReceiver, m.look.bridge, o, m.hubs.recvGen, "receiver is not available",
      [](const ReceiverInfo& i) { return Msg(receiverReadyMsg{i}); },
      [](lib::Error e, std::uint64_t g) { return Msg(serviceDoneMsg{"receiver", std::move(e), g}); });
}

// A missing function and a failed listing both come back as an empty list with an error, so the
// receiver has to look at the error before it reads emptiness as "no scenarios".
Job loadScenarios(const Deps& d) {
  auto list = d.ListScenarios;
  return Job([list]() -> Msg {
    if (!list) return scenariosMsg{{}, lib::Err("scenarios not available")};
    auto r = list();
    if (!r) return scenariosMsg{{}, r.error()};
    return scenariosMsg{*r, {}};
  });
}

}  // namespace tui
