// The model's loop: New, Init, Update and View, the message switch, the timers and
// animations, and body scrolling.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "brand/motion.h"
#include "lib/text.h"
#include "theme/apply.h"
#include "tui/form.h"
#include "tui/model.h"

namespace tui {

namespace {

using namespace std::chrono_literals;

// Fires once. A repeating animation goes on only because its handler in update calls this again,
// and it ends when the handler returns an empty Cmd.
Cmd after(std::chrono::nanoseconds d, Msg msg) {
  return termui::Tick(d, [msg](std::chrono::system_clock::time_point) { return msg; });
}
// One tick after 700 ms. The tickMsg handler asks for the next one, so Init must start this chain
// once only; a second start would double the pulse.
Cmd pulseTick() {
  return termui::Tick(700ms, [](std::chrono::system_clock::time_point t) { return Msg(tickMsg{t}); });
}

// Needs both the motion setting and a brand renderer. Callers use it before they start a beat or a
// fade.
bool animates(const Model& m) { return m.look.motion && m.look.brand != nullptr; }

// Tells whether the live tick chain has something to follow. A mock counts only while its info
// says Live, the two services only with Watch set.
bool liveHandle(const Model& m) {
  return (m.mock.mockInfo && m.mock.mockInfo->Live) || (m.run.localInfo && m.run.localInfo->Watch) ||
         (m.run.receiverInfo && m.run.receiverInfo->Watch);
}

void notifyUpdate(Model& m, const std::string& current, const std::string& latest) {
  // One desktop notice per latest version. The start check, its repeat and the update screen can
  // all report the same version, and only the first gets through. The key is stored even when
  // there is no NotifyDesktop callback.
  if (latest == m.upd.notifiedKey) return;
  m.upd.notifiedKey = latest;
  if (m.deps().NotifyDesktop)
    m.deps().NotifyDesktop("Tessarin update available",
                           fmt::format("{} → {} — open Update in the TUI to install", current, latest));
}

// Gives -1 for an empty key and for a key the current menu does not show, so callers must test the
// result before using it as a cursor.
int menuIndex(const Model& m, const std::string& key) {
  if (key.empty()) return -1;
  auto items = menu(m);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].Key == key) return static_cast<int>(i);
  return -1;
}

// Takes the result of a finished action. Seq 0 skips both sequence checks and counts as current.
// The download mark is cleared first, because the run that is winding down is often no longer the
// current one.
Cmd onActionDone(Model& m, const actionDoneMsg& d) {
  if (d.Seq != 0 && d.Seq == m.act.downloadWinding) m.act.downloadWinding = 0;
  // A result from an older run must not end the current one. With actionSeq 5 and Seq 4, the busy
  // flag and the cancel handle stay, and only the account status is read again.
  if (d.Seq != 0 && d.Seq != m.act.actionSeq) return refreshStatus(m.deps());
  m.act.actionBusy = false;
  m.act.actionCancel = nullptr;
  ActionResult r = d.Result;
  // A pause ends the action like any other stop, so its own result is replaced by a summary of the
  // transfers. Only the title is kept.
  if (m.act.actionPausing) {
    m.act.actionPausing = false;
    m.act.actionPaused = true;
    r = pausedResult(m, r.Title);
  }
  if (r.List && !r.Hint.empty()) m.nav.notice = r.Hint;
  // Read before r is moved into the shared result on the next line.
  bool ok = r.OK;
  m.act.actionResult = std::make_shared<const ActionResult>(std::move(r));
  std::vector<Cmd> cmds{refreshStatus(m.deps())};
  if (ok) {
    // Two separate beats: pendingBeat waits until Update sees the home view, while resultBeat
    // starts at once on the card. Without motion only the first is noted, and Update does not play
    // it.
    m.anim.pendingBeat = true;
    if (animates(m)) {
      m.anim.resultBeat = 0;
      cmds.push_back(after(70ms, resultBeatTickMsg{}));
    }
  }
  return termui::Batch(std::move(cmds));
}

void onMockDone(Model& m, const mockDoneMsg& d) {
  // A stop message from an earlier mock must not clear the state of the one that replaced it. Gen
  // 0 is accepted as current.
  if (d.Gen != 0 && d.Gen != m.mock.mockGen) return;
  m.mock.mockStarting = false;
  m.mock.mockCancel = nullptr;
  // A cancel is an ordinary stop and takes the path below. Other errors end here.
  if (d.Err && !isCancelErr(d.Err)) {
    m.mock.mockErr = d.Err.Message();
    m.mock.mockInfo = nullptr;
    m.mock.mockSwitching = false;
    // On the mock screens the error opens as a card that leads back to the hub. Elsewhere it
    // becomes a notice, so the user is not pulled off another screen.
    if (m.nav.view == kMockHub || m.nav.view == kMockRun) {
      ActionResult r;
      r.Title = "Mock";
      r.ErrText = m.mock.mockErr;
      m.act.actionResult = std::make_shared<const ActionResult>(std::move(r));
      m.act.actionBack = kMockHub;
      m.nav.view = kAction;
    } else {
      m.nav.notice = "Mock stopped: " + d.Err.Message();
    }
    return;
  }
  m.mock.mockInfo = nullptr;
  m.mock.mockSwitching = false;
  // Only the run screen has lost its subject, so only that view changes.
  if (m.nav.view == kMockRun) m.nav.view = kMockHub;
}

// Same course as onMockDone, for two services. Kinds other than "local" are handled as the
// receiver, so a third kind would need its own branch here.
void onServiceDone(Model& m, const serviceDoneMsg& d) {
  const bool local = d.Kind == "local";
  std::uint64_t gen = local ? m.hubs.localGen : m.hubs.recvGen;
  int hub = local ? kLocalHub : kReceiverHub;
  int running = local ? kLocalRun : kReceiverRun;
  std::string title = local ? "Local platform" : "Receiver";
  // Checked before anything is cleared, so that a late message from an older run leaves the
  // running service alone.
  if (d.Gen != 0 && d.Gen != gen) return;
  if (local) {
    m.hubs.localCancel = nullptr;
    m.run.localStarting = false;
    m.run.localInfo = nullptr;
  } else {
    m.hubs.recvCancel = nullptr;
    m.run.recvStarting = false;
    m.run.receiverInfo = nullptr;
  }
  if (d.Err && !isCancelErr(d.Err)) {
    if (m.nav.view == hub || m.nav.view == running) {
      ActionResult r;
      r.Title = title;
      r.ErrText = d.Err.Message();
      m.act.actionResult = std::make_shared<const ActionResult>(std::move(r));
      m.act.actionBack = hub;
      m.nav.view = kAction;
    } else {
      m.nav.notice = title + " stopped: " + d.Err.Message();
    }
    return;
  }
  if (m.nav.view == running) m.nav.view = hub;
}

Cmd onMouse(Model& m, const termui::MouseMsg& mm) {
  if (!mm.Wheel()) return {};
  // Wheel buttons other than WheelUp count as down.
  int d = mm.mouse.button == lib::term::MouseButton::WheelUp ? -1 : 1;
  if (m.nav.view == kOrvi) {
    // orviScroll runs against scrollY: wheel up gives d = -1 and so adds 3, up to orviMaxScroll.
    // The body scroll below subtracts 3 for the same move.
    m.orvi.orviScroll = std::clamp(m.orvi.orviScroll - 3 * d, 0, orviMaxScroll(m));
    return {};
  }
  scrollBy(m, 3 * d);
  return {};
}

// The message switch.
Cmd update(Model& m, const Msg& msg) {
  if (auto* k = msg.As<termui::KeyMsg>()) return handleKey(m, *k);
  if (auto* mm = msg.As<termui::MouseMsg>()) return onMouse(m, *mm);
  if (auto* ws = msg.As<termui::WindowSizeMsg>()) {
    // Must be worked out before the new size overwrites the old one.
    const bool changed = ws->width != m.nav.width || ws->height != m.nav.height;
    m.nav.width = ws->width;
    m.nav.height = ws->height;
    m.orvi.orviInput.width = orviInnerWidth(m) - 4;
    // The first size is when the opening screen's art can be drawn.
    if (changed && m.look.artWait) return toCmd(artJob(m, homeLockupArt(m)));
    return {};
  }
  if (auto* a = msg.As<artDrawnMsg>()) {
    // Only the newest drawing ends the wait; one asked for before a later change carries an older
    // gen.
    if (a->gen == m.look.artGen) m.look.artWait = false;
    return {};
  }
  if (auto* bg = msg.As<termui::BackgroundColorMsg>()) return takeBackground(m, bg->color);
  if (auto* a = msg.As<appearanceMsg>()) {
    noteAppearance(m, a->A);
    return {};
  }
  if (auto* st = msg.As<termui::SpinnerTickMsg>()) {
    (void)st;
    return m.look.spin.Update(msg);
  }
  if (auto* t = msg.As<tickMsg>()) {
    (void)t;
    ++m.anim.orviBlinkPhase;
    Cmd blink;
    // The phase counts on every view, so with a 700 ms pulse the blink comes every 2.8 seconds on
    // this screen. The value 2 stays until orviBlinkDoneMsg clears it 100 ms later.
    if (m.nav.view == kOrvi && m.anim.orviBlinkPhase % 4 == 0) {
      m.anim.orviBlink = 2;
      blink = after(100ms, orviBlinkDoneMsg{});
    } else if (m.anim.orviBlink != 2) {
      m.anim.orviBlink = 0;
    }
    return termui::Batch(pulseTick(), std::move(blink));
  }
  // The gen check drops an answer to a chat that has since been replaced.
  if (auto* od = msg.As<orviChatDoneMsg>()) return od->gen == m.orvi.orviGen ? onOrviChatDone(m, od->R) : Cmd{};
  if (msg.Is<orviStreamTickMsg>()) return advanceOrviStream(m);
  if (msg.Is<orviBlinkDoneMsg>()) {
    m.anim.orviBlink = 0;
    return {};
  }
  if (msg.Is<splashTickMsg>()) {
    // A negative step means the splash is not running, so a late tick does nothing and the chain
    // stays ended. The step indexes the reveal frames and turns to -1 when it reaches their count.
    if (m.anim.splash < 0) return {};
    if (++m.anim.splash >= static_cast<int>(brand::RevealFrames().size())) {
      m.anim.splash = -1;
      return {};
    }
    return after(55ms, splashTickMsg{});
  }
  if (msg.Is<beatTickMsg>()) {
    if (m.anim.beat < 0) return {};
    if (++m.anim.beat >= static_cast<int>(brand::BeatCurve.size())) {
      m.anim.beat = -1;
      return {};
    }
    return after(70ms, beatTickMsg{});
  }
  if (msg.Is<resultBeatTickMsg>()) {
    if (m.anim.resultBeat < 0) return {};
    if (++m.anim.resultBeat >= static_cast<int>(brand::BeatCurve.size())) {
      m.anim.resultBeat = -1;
      return {};
    }
    return after(70ms, resultBeatTickMsg{});
  }
  if (msg.Is<fadeTickMsg>()) {
    // Here 0 means no fade. Update sets 1, the ticks lead to 2 and 3, and the next would be 4, so
    // it goes back to 0. The whole fade takes about 81 ms.
    if (m.anim.fadeStep == 0) return {};
    if (++m.anim.fadeStep > 3) {
      m.anim.fadeStep = 0;
      return {};
    }
    return after(27ms, fadeTickMsg{});
  }
  if (auto* lt = msg.As<liveTickMsg>()) {
    // Only the newest chain runs on; an older one ends at its next tick.
    if (lt->gen != m.anim.liveGen || !liveHandle(m)) return {};
    noteLiveMilestones(m);
    return after(500ms, liveTickMsg{m.anim.liveGen});
  }
  if (msg.Is<updateNoticeRetryMsg>()) return checkUpdateNotice(m.deps());
  if (auto* a = msg.As<actionDoneMsg>()) return onActionDone(m, *a);
  if (auto* h = msg.As<handoffExitedMsg>()) return handoffExited(m, *h);
  if (auto* p = msg.As<actionProgressMsg>()) {
    // Blank lines are not logged. The log holds at most 80 lines: the 81st pushes out the oldest.
    std::string line(lib::TrimSpace(p->Line));
    if (!line.empty()) {
      m.act.actionLog.push_back(std::move(line));
      if (m.act.actionLog.size() > 80) m.act.actionLog.erase(m.act.actionLog.begin());
    }
    return {};
  }
  if (auto* t = msg.As<transferMsg>()) {
    // Transfers count only for the action that is running now. Unlike in onActionDone, Seq 0 is
    // refused. Dropping late reports also keeps the totals behind a paused card from changing.
    if (!m.act.actionBusy || t->Seq == 0 || t->Seq != m.act.actionSeq) return {};
    // Package and artifact together identify a transfer. A known one is replaced in place, so the
    // rows keep their order and each file is counted once by pausedResult.
    for (auto& e : m.act.transfers) {
      if (e.Package == t->T.Package && e.Artifact == t->T.Artifact) {
        e = t->T;
        return {};
      }
    }
    m.act.transfers.push_back(t->T);
    return {};
  }
  if (auto* d = msg.As<loginDeviceMsg>()) {
    m.login.loginURL = d->URL;
    m.login.loginCode = d->Code;
    m.login.loginBusy = true;
    // Cleared first, so that a blank code does not leave the note of an earlier copy standing.
    // Only the copied text is trimmed; loginCode keeps what arrived.
    m.login.loginCopied.clear();
    std::string code(lib::TrimSpace(d->Code));
    if (!code.empty()) m.login.loginCopied = copyText(m, code, "the code — paste it on the sign-in page");
    return {};
  }
  if (auto* d = msg.As<loginDoneMsg>()) {
    // Compared without an exception for 0, so a login that was given up cannot report into a newer
    // one.
    if (d->Gen != m.login.loginGen) return {};
    m.login.loginBusy = false;
    m.login.loginCancel = nullptr;
    if (d->Err) {
      m.login.loginErr = d->Err.Message();
      m.login.loginDone = false;
    } else {
      m.login.loginErr.clear();
      m.login.loginDone = true;
      m.anim.pendingBeat = true;
    }
    return refreshStatus(m.deps());
  }
  if (auto* r = msg.As<mockReadyMsg>()) {
    m.mock.mockInfo = std::make_shared<const MockInfo>(r->Info);
    m.mock.mockStarting = false;
    markMilestone(m, "mock");
    // Info is stored before the timer is asked for. If the handle is not live, the chain ends at
    // its first tick, because liveHandle is tested there.
    return liveTick(m);
  }
  if (auto* r = msg.As<localReadyMsg>()) {
    m.run.localInfo = std::make_shared<const LocalInfo>(r->Info);
    m.run.localStarting = false;
    return liveTick(m);
  }
  if (auto* r = msg.As<receiverReadyMsg>()) {
    m.run.receiverInfo = std::make_shared<const ReceiverInfo>(r->Info);
    m.run.recvStarting = false;
    return liveTick(m);
  }
  if (auto* d = msg.As<mockDoneMsg>()) {
    onMockDone(m, *d);
    return {};
  }
  if (auto* d = msg.As<serviceDoneMsg>()) {
    onServiceDone(m, *d);
    return {};
  }
  if (auto* s = msg.As<statusMsg>()) {
    m.acct.status = s->S;
    // A status without a version, such as the default one sent when there is no Status callback,
    // falls back to the version of the program.
    if (m.acct.status.Version.empty()) m.acct.status.Version = m.deps().Version;
    const int n = static_cast<int>(menu(m).size());
    // The menu may have become shorter with the new status. A cursor at 9 with 6 rows goes to 5,
    // and with no rows to 0.
    if (m.nav.cursor >= n) m.nav.cursor = std::max(n - 1, 0);
    int at = menuIndex(m, suggestedKey(m));
    // Status and overview may arrive in either order. Here the cursor moves to the suggestion only
    // once the overview names a project, and not after the user has chosen something.
    if (at >= 0 && !m.nav.homeMoved && !m.acct.overview.Project.empty()) m.nav.cursor = at;
    return {};
  }
  if (auto* o = msg.As<overviewMsg>()) {
    m.acct.overview = o->O;
    if (!m.nav.homeMoved) {
      int at = menuIndex(m, suggestedKey(m));
      if (at >= 0) m.nav.cursor = at;
    }
    return {};
  }
  if (auto* u = msg.As<updateNoticeMsg>()) {
    // Three outcomes: an available version sets the notice, a known answer without one clears it,
    // and an answer that is neither leaves the earlier notice standing.
    if (u->N.Available && !u->N.Latest.empty()) {
      m.upd.updateNotice = std::make_shared<const UpdateNotice>(u->N);
      notifyUpdate(m, u->N.Current, u->N.Latest);
    } else if (u->N.Known) {
      m.upd.updateNotice = nullptr;
    }
    return {};
  }
  if (auto* u = msg.As<updateInfoMsg>()) {
    m.upd.updateBusy = false;
    m.upd.updateInfo = std::make_shared<const UpdateInfo>(u->I);
    m.upd.updateCursor = 0;
    // A check that failed says nothing about versions, so the notice is left as it was.
    if (u->I.ErrText.empty()) {
      if (u->I.Available) {
        m.upd.updateNotice = std::make_shared<const UpdateNotice>(UpdateNotice{u->I.Current, u->I.Latest, true, true});
        notifyUpdate(m, u->I.Current, u->I.Latest);
      } else {
        m.upd.updateNotice = nullptr;
      }
    }
    return {};
  }
  if (auto* u = msg.As<updateAppliedMsg>()) {
    m.upd.updateApplying = false;
    m.act.actionResult = std::make_shared<const ActionResult>(u->R);
    // A failed update keeps the notice, since the new version is still to be installed.
    if (u->R.OK) m.upd.updateNotice = nullptr;
    return termui::Batch(refreshStatus(m.deps()), checkUpdateNotice(m.deps()));
  }
  if (auto* s = msg.As<scenariosMsg>()) {
    // Set on failure too: the flag says that an answer came, and scenariosErr tells which kind.
    m.mock.scenariosLoaded = true;
    if (s->Err) {
      m.mock.scenariosErr = s->Err.Message();
      m.mock.scenarios.clear();
      return {};
    }
    m.mock.scenariosErr.clear();
    m.mock.scenarios = s->Items;
    if (m.deps().Defaults) {
      std::string want = m.deps().Defaults().Mock.Scenario;
      if (!want.empty()) {
        // Puts the cursor on the configured scenario. A name that is not in the list leaves the
        // cursor where it was.
        for (std::size_t i = 0; i < m.mock.scenarios.size(); ++i) {
          if (m.mock.scenarios[i].Name == want) {
            m.mock.mockCursor = static_cast<int>(i);
            break;
          }
        }
      }
    }
    return {};
  }
  if (auto* b = msg.As<bootActionMsg>()) return handleBoot(m, b->Key, b->InstallArgs);
  if (auto* t = msg.As<toastExpireMsg>()) {
    // Each timer removes only its own toast. If a second toast has replaced the first, the first
    // timer finds another seq and does nothing.
    if (m.ix.toast && m.ix.toast->seq == t->seq) m.ix.toast.reset();
    return {};
  }
  return {};
}

// Turns the boot action into a message, after trimming and lower-casing it. The list is the gate:
// a key it lacks gives an empty Cmd, even one handleBoot would know, such as "settings".
Cmd bootCmd(const Model& m) {
  static const std::vector<std::string> keys = {
      "apikeys", "authstatus", "cleanup", "config", "doctor", "env",  "explain", "local",    "login",
      "logout",  "mcp",        "mock",    "orgs",   "orvi",   "projects", "receiver", "record", "replay",
      "runtime", "sync",       "update",  "usage",  "version", "whoami", "install"};
  std::string key = lib::ToLower(lib::TrimSpace(m.forms.boot.Action));
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return {};
  std::vector<std::string> args = key == "install" ? m.forms.boot.InstallArgs : std::vector<std::string>{};
  // Sent as a message instead of calling handleBoot directly, so that the change of view passes
  // through Update and gets its fade.
  return Cmd([key, args] { return bootActionMsg{key, args}; });
}

}  // namespace

void noteAppearance(Model& m, const Appearance& a) {
  // Only the first appearance counts. Later ones must not replace the detected mode, since
  // startMode describes the terminal at start.
  if (m.look.appearanceSeen) return;
  m.look.appearanceSeen = true;
  if (a.Mode == "auto") {
    m.look.detectedMode = m.look.startMode;
    m.look.bgKnown = true;
  }
}

// Builds the spinner frames to suit the terminal. Without a renderer it assumes a dark background,
// with 256 colours if the theme has colour and plain ASCII if not.
SpinnerSpec pulseSpinner(const brand::Renderer* r, bool motion, const Theme& t) {
  theme::Profile profile = theme::Profile::Ascii;
  brand::RGB bg = brand::DarkBackground;
  if (r != nullptr) {
    profile = r->Profile;
    bg = r->BG;
  } else if (t.Color) {
    profile = theme::Profile::ANSI256;
  }
  auto frames = brand::PulseFrames(profile, t.Color, bg);
  SpinnerSpec s;
  if (motion) {
    s.frames.assign(frames.begin(), frames.end());
    // One fourteenth of a second, so 14 frames per second.
    s.interval = std::chrono::nanoseconds(71'428'571);
  } else {
    // Without motion a single frame stands still, and the interval of an hour keeps the spinner
    // from causing redraws. Index 5 needs at least six pulse frames.
    s.frames = {frames[5]};
    s.interval = std::chrono::hours(1);
  }
  return s;
}

Model New(bool no_color, Deps deps) {
  Model m;
  m.look.theme = NewTheme(no_color);
  m.look.noColor = no_color;
  m.look.brand = newBrandRenderer(m.look.theme);
  // Motion is on only when neither of the two checks reports true.
  m.look.motion = !theme::MotionForced().forced && !theme::ReducedMotion();
  SpinnerSpec spec = pulseSpinner(m.look.brand.get(), m.look.motion, m.look.theme);
  m.look.spin = termui::Spinner(spec.frames, spec.interval);
  m.look.startMode = m.look.theme.Tokens.mode;
  // Without appearance settings the mode is "auto"; with them they are read by Init.
  if (!deps.Appearance) {
    Appearance none;
    none.Mode = "auto";
    noteAppearance(m, none);
  }
  m.acct.status.Version = deps.Version;
  m.acct.status.Commit = deps.Commit;
  // Moved last, because the lines above still read deps. The model holds it through a shared
  // pointer, so copying a Model does not copy the callbacks.
  m.look.deps = std::make_shared<const Deps>(std::move(deps));
  return m;
}

// The callbacks are copied into the commands, which run later and must not refer to d. Status and
// overview are separate commands, so a slow one does not hold up the other.
Cmd refreshStatus(const Deps& d) {
  auto status = d.Status;
  auto overview = d.Overview;
  Cmd s([status] { return statusMsg{status ? status() : Status{}}; });
  if (!overview) return s;
  return termui::Batch(std::move(s), Cmd([overview] { return overviewMsg{overview()}; }));
}

Cmd checkUpdateNotice(const Deps& d) {
  auto check = d.CheckUpdateNotice;
  return Cmd([check] { return updateNoticeMsg{check ? check() : UpdateNotice{}}; });
}

// Raising the generation ends any older chain: with liveGen going from 3 to 4, a pending tick
// marked 3 is dropped when it arrives. So several ready messages still leave one chain.
Cmd liveTick(Model& m) {
  ++m.anim.liveGen;
  return after(500ms, liveTickMsg{m.anim.liveGen});
}

Cmd Init(const Model& m) {
  std::vector<Cmd> cmds;
  cmds.push_back(m.look.spin.Tick());
  cmds.push_back(pulseTick());
  cmds.push_back(refreshStatus(m.deps()));
  if (m.deps().RefreshClaims) {
    auto refresh = m.deps().RefreshClaims;
    auto status = m.deps().Status;
    // The status is read a second time only if the refresh returned true; otherwise the message is
    // empty. The default stop token never asks for a stop, so the refresh runs to its end.
    cmds.push_back(Cmd([refresh, status]() -> Msg {
      if (refresh(std::stop_token{}) && status) return statusMsg{status()};
      return {};
    }));
  }
  cmds.push_back(checkUpdateNotice(m.deps()));
  if (auto appearance = m.deps().Appearance) cmds.push_back(Cmd([appearance] { return appearanceMsg{appearance()}; }));
  // A second check after 2.5 seconds, made whatever the first one said. notifyUpdate keeps it from
  // announcing the same version twice.
  cmds.push_back(after(2500ms, updateNoticeRetryMsg{}));
  if (m.anim.splash >= 0) cmds.push_back(after(55ms, splashTickMsg{}));
  cmds.push_back(bootCmd(m));
  return termui::Batch(std::move(cmds));
}

// Wraps the message switch with what depends on a change of view. The old view is noted first,
// because update changes m in place.
std::pair<Model, Cmd> Update(Model m, const Msg& msg) {
  const int before = m.nav.view;
  Cmd c = update(m, msg);
  // A tried look that was not saved never outlives the settings screen, however it was
  // left (the palette, a boot key, a jump).
  if (before == kSettings && m.nav.view != kSettings && m.set.open) revertSettings(m);
  // Without a change of view, or without motion, the command goes out as it is. A pendingBeat then
  // stays set for a later arrival at home.
  if (m.nav.view == before || !animates(m)) return {std::move(m), std::move(c)};
  std::vector<Cmd> cmds{std::move(c)};
  m.anim.fadeStep = 1;
  cmds.push_back(after(27ms, fadeTickMsg{}));
  // The beat noted by a finished action or login plays once, on reaching home.
  if (m.nav.view == kHome && m.anim.pendingBeat) {
    m.anim.pendingBeat = false;
    m.anim.beat = 0;
    cmds.push_back(after(70ms, beatTickMsg{}));
  }
  return {std::move(m), termui::Batch(std::move(cmds))};
}

// An open overlay hides the view beneath it. Views without a case, kHome among them, fall to
// viewHome, so a new view needs its own case here.
std::string viewContent(const Model& m) {
  if (m.ix.overlay == "help") return viewKeyOverlay(m);
  if (m.ix.overlay == "palette") return viewPalette(m);
  switch (m.nav.view) {
    case kLogin:
      return viewLogin(m);
    case kAction:
      return viewAction(m);
    case kHelp:
      return viewHelp(m);
    case kMockHub:
    case kScenarioPick:
    case kMockRun:
      return viewMock(m);
    case kInstallHub:
    case kRuntimeHub:
      return viewInstallHub(m);
    case kUpdate:
      return viewUpdate(m);
    case kOrvi:
      return viewOrvi(m);
    case kLocalHub:
      return viewLocalHub(m);
    case kLocalRun:
      return viewLocalRun(m);
    case kReceiverHub:
      return viewReceiverHub(m);
    case kReceiverRun:
      return viewReceiverRun(m);
    case kExplain:
      return viewExplainHub(m);
    case kConfigHub:
      return viewConfigHub(m);
    case kSectionHub:
      return viewHubScreen(m);
    case kForm:
      if (m.forms.form) return viewForm(m);
      return viewPending(m, "Form");
    case kSettings:
      return viewSettings(m);
    case kConnect:
      return viewConnect(m);
    default:
      return viewHome(m);
  }
}

std::string View(const Model& m) {
  // The width is 0 until the first size message, and nothing can be laid out before that.
  if (m.nav.width == 0) return {};
  std::string page = renderBody(m);
  // Steps 1 to 3 give the factors 0.25, 0.5 and 0.75; step 0 skips the fade and shows the page as
  // drawn.
  if (m.anim.fadeStep > 0 && m.look.brand) page = brand::FadeANSI(page, m.look.brand->BG, m.anim.fadeStep * 0.25);
  return page;
}

void scrollBy(Model& m, int n) {
  // One offset serves all views, and scrollView tells whose it is. The first scroll on another
  // view starts from 0 instead of the old position. maxScroll must not be negative, as std::clamp
  // needs an ordered range.
  if (m.nav.scrollView != m.nav.view) {
    m.nav.scrollY = 0;
    m.nav.scrollView = m.nav.view;
  }
  m.nav.scrollY = std::clamp(m.nav.scrollY + n, 0, maxScroll(m));
}

}  // namespace tui
