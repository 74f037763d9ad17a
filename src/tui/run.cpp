// The door of the interface: Run wraps the service record, runs the loop on the
// alternate screen, and once the person has left stops all work and waits a bounded
// time for it. Background work reaches the loop only through the message bridge.
#include <cstdlib>
#include <string>

#include "lib/writer.h"
#include "tui/model.h"

namespace tui {

// ---- The bridge ----------------------------------------------------------------------------

void msgBridge::attach(std::shared_ptr<termui::Program> p) {
  std::lock_guard lock(mu_);
  program_ = std::move(p);
}

void msgBridge::detach() {
  std::lock_guard lock(mu_);
  program_.reset();
}

// Hands out a shared copy, so the program outlives a detach during the caller's use, and the lock
// is not held while calling into it.
std::shared_ptr<termui::Program> msgBridge::program() const {
  std::lock_guard lock(mu_);
  return program_;
}

// Without an attached program the message is dropped.
void msgBridge::send(Msg msg) const {
  if (auto p = program()) p->Send(std::move(msg));
}

lib::Error msgBridge::writeRaw(std::string_view bytes) const {
  if (auto p = program()) return p->WriteRaw(bytes);
  return lib::Stdout().Exact().Write(bytes);
}

// Runs fn directly when there is no program or the loop has ended. If the release fails, fn is not
// run and the error is returned.
lib::Error msgBridge::withTerminalReleased(const std::function<lib::Error()>& fn) const {
  if (!fn) return {};
  auto p = program();
  if (!p || exited) return fn();
  if (lib::Error e = p->ReleaseTerminal()) {
    return lib::Wrap("could not hand the terminal over for a password prompt: " + e.Message(), e);
  }
  lib::Error out;
  // The terminal must be taken back even when fn throws. A failed restore is ignored, so the
  // caller gets the outcome of fn itself.
  try {
    out = fn();
  } catch (...) {
    (void)p->RestoreTerminal();
    throw;
  }
  (void)p->RestoreTerminal();
  return out;
}

// Empty until Run stores its bridge.
std::shared_ptr<msgBridge>& globalBridge() {
  static std::shared_ptr<msgBridge> b;
  return b;
}

// ---- Tracked work --------------------------------------------------------------------------

void liveWork::begin() {
  std::lock_guard lock(mu_);
  ++count_;
}

void liveWork::end() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) {
    ++stretch_;
    cv_.notify_all();
  }
}

bool liveWork::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (count_ == 0) return true;
  // The signal of the current busy stretch: it fires when the count falls to zero.
  const std::uint64_t stretch = stretch_;
  // Compares the stretch and not the count, because new work may begin before this thread wakes.
  // If stretch_ was 3, the fall to zero makes it 4 and the wait succeeds even with the count back
  // at 1.
  return cv_.wait_for(lock, timeout, [&] { return stretch_ != stretch; });
}

liveWork& backgroundWork() {
  static liveWork w;
  return w;
}

// Counts a job only while it runs, not while it is queued. The destructor lowers the count also
// when the job throws, so a wait is not left hanging. An empty job stays empty.
Job tracked(Job j) {
  if (!j) return j;
  return Job([j]() -> Msg {
    struct Count {
      Count() { backgroundWork().begin(); }
      ~Count() { backgroundWork().end(); }
    } count;
    return j();
  });
}

// ---- Stopping ------------------------------------------------------------------------------

void stopService(Model& m) {
  stopLocal(m);
  stopReceiver(m);
}

// May run after the palette's ctrl+c has already cancelled some work: cleared handles are skipped.
void stopAll(Model& m) {
  if (m.act.actionCancel) {
    m.act.actionCancel();
    m.act.actionCancel = nullptr;
  }
  if (m.mock.mockCancel) {
    m.mock.mockCancel();
    m.mock.mockCancel = nullptr;
  }
  m.mock.mockStarting = false;
  stopService(m);
  if (m.login.loginCancel) {
    m.login.loginCancel();
    m.login.loginCancel = nullptr;
  }
  m.login.loginBusy = false;
}

// ---- Run -----------------------------------------------------------------------------------

namespace {

// The model as the runtime drives it: every step replaces the value.
class Program final : public termui::Model {
 public:
  explicit Program(tui::Model m) : m_(std::move(m)) {}
  Cmd Init() override { return tui::Init(m_); }
  Cmd Update(const Msg& msg) override {
    // m_ is moved from until the next line refills it, so nothing may read it during the update.
    auto [next, cmd] = tui::Update(std::move(m_), msg);
    m_ = std::move(next);
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(cmd);
  }
  std::string View() override { return tui::View(m_); }
  tui::Model& model() { return m_; }

 private:
  tui::Model m_;
};

// Each line goes to the caller's own callback, if any, and then to the loop as a message. An empty
// function stays empty, so it can still be recognised as absent.
template <class Opts>
void wrapProgress(OptsFn<Opts>& fn, std::shared_ptr<msgBridge> bridge) {
  if (!fn) return;
  fn = [inner = fn, bridge](Ctx c, const Opts& o, const LineFn& own) {
    return inner(c, o, [own, bridge](const std::string& line) {
      if (own) own(line);
      bridge->send(actionProgressMsg{line});
    });
  };
}

// The callbacks passed by the caller are ignored. The device code reaches the loop as a message,
// and the other two are set to do nothing.
void wrapLogin(Deps& d, std::shared_ptr<msgBridge> bridge) {
  if (!d.Login) return;
  d.Login = [inner = d.Login, bridge](Ctx c, const LoginOpts& o, const LoginCallbacks&) {
    LoginCallbacks own;
    own.OnDeviceCode = [bridge](const std::string& url, const std::string& code) {
      bridge->send(loginDeviceMsg{url, code});
    };
    own.OnPoll = [] {};
    own.OnSuccess = [] {};
    return inner(c, o, own);
  };
}

// Only the exact value "0" turns the mouse off; unset or empty leaves it on.
bool mouseWanted() {
  const char* v = std::getenv("TESSARIN_MOUSE");
  return v == nullptr || std::string_view(v) != "0";
}

}  // namespace

// The service functions must be wrapped before deps is moved into the model.
lib::Error Run(bool no_color, const std::string& boot, const std::vector<std::string>& install_args, Deps deps) {
  auto bridge = std::make_shared<msgBridge>();
  wrapLogin(deps, bridge);
  wrapProgress(deps.Install, bridge);
  wrapProgress(deps.Sync, bridge);
  wrapProgress(deps.Record, bridge);
  wrapProgress(deps.Replay, bridge);
  wrapProgress(deps.LocalCleanup, bridge);
  wrapProgress(deps.RuntimeInstall, bridge);
  wrapProgress(deps.RuntimeUpgrade, bridge);
  wrapProgress(deps.UpdateApply, bridge);
  deps.WithTerminalReleased = [bridge](const std::function<lib::Error()>& fn) {
    return bridge->withTerminalReleased(fn);
  };

  tui::Model m = New(no_color, std::move(deps));
  m.look.bridge = bridge;
  globalBridge() = bridge;
  m.forms.boot = BootAction{boot, install_args};
  if (m.look.motion && m.look.brand && boot.empty()) m.anim.splash = 0;
  // The first frame is drawn at once: the art follows from a thread of its own, and the
  // terminal's background (which only the art is drawn over) when the terminal answers.
  m.look.artWait = m.look.brand != nullptr;

  termui::Options opts;
  opts.alt_screen = true;
  opts.mouse = mouseWanted();
  opts.silence_log = true;
  opts.query_background = m.look.brand != nullptr;
  auto program = std::make_shared<termui::Program>(std::make_unique<Program>(std::move(m)), opts);
  // Attached before the loop starts, so that messages from its first jobs are not dropped.
  bridge->attach(program);

  termui::RunResult result = program->Run();
  // Set before the stopping begins, so work that still asks for the terminal runs directly.
  bridge->exited = true;
  // The model was moved into the program, so the final state has to be fetched from the result.
  if (auto* final = dynamic_cast<Program*>(result.model.get())) stopAll(final->model());
  // Work that ends within 250 ms gets no message. After the further 30 seconds Run goes on even if
  // some is still running.
  if (!backgroundWork().wait(std::chrono::milliseconds(250))) {
    (void)lib::Stderr().Write("Stopping running services…\n");
    (void)backgroundWork().wait(std::chrono::seconds(30));
  }
  bridge->detach();
  if (result.error) return lib::Wrap("tui: " + result.error.Message(), result.error);
  return {};
}

}  // namespace tui
