// Key dispatch: the order in which a key is offered (splash, interaction layer, page
// keys, the view's handler), the keys of home, sign-in, help and the action view, and
// the foreground action's start, abandonment and cancellation.
#include <algorithm>
#include <optional>
#include <string>

#include "lib/text.h"
#include "tui/form.h"
#include "tui/model.h"

namespace tui {

namespace {

using Handled = std::optional<Cmd>;

// Gives nullopt to pass the key on to the view's own handler; an empty Cmd inside the optional
// means the key is used up and there is nothing to run. Since handleKey asks here before it clears
// the notice, paging leaves the notice standing.
Handled pageKeys(Model& m, const std::string& k) {
  if (m.nav.view == kOrvi) return std::nullopt;
  // A form's text row is edited with the text input's own keys (ctrl+u, ctrl+d).
  if (m.nav.view == kForm && m.forms.form && formOnText(*m.forms.form)) return std::nullopt;
  // The wide explain screen scrolls its reader, not the page.
  if (m.nav.view == kExplain && explainWide(m)) return std::nullopt;
  if (k == "pgup" || k == "pgdown") {
    // One line less than the window, so a line already read stays in sight: a window of 24 moves
    // 23. The floor of 1 keeps a tiny window from standing still or moving backwards.
    int step = std::max(layout(m).window - 1, 1);
    scrollBy(m, k == "pgup" ? -step : step);
    return Cmd{};
  }
  if (k == "ctrl+u" || k == "ctrl+d") {
    int half = m.nav.height / 2;
    scrollBy(m, k == "ctrl+u" ? -half : half);
    return Cmd{};
  }
  return std::nullopt;
}

Cmd quitAll(Model& m) {
  stopAll(m);
  return termui::Quit();
}

// A running action is abandoned first, while its cancel function and number are still in place,
// and the target is read before actionBack is reset below. actionBack counts only in the action
// view, so help goes home.
Cmd goBack(Model& m) {
  if (m.nav.view == kAction && m.act.actionBusy) abandonAction(m);
  int target = m.nav.view == kAction ? m.act.actionBack : kHome;
  // A run screen is returned to only while it has something to draw, and a start still under way
  // counts: with mockStarting set and no mockInfo the target stays kMockRun, with neither it
  // becomes kMockHub.
  if (target == kMockRun && !m.mock.mockInfo && !m.mock.mockStarting) {
    target = kMockHub;
    m.mock.mockCursor = 0;
  } else if (target == kLocalRun && !m.run.localInfo && !m.run.localStarting) {
    target = kLocalHub;
  } else if (target == kReceiverRun && !m.run.receiverInfo && !m.run.recvStarting) {
    target = kReceiverHub;
  } else if (target == kForm && !m.forms.form) {
    target = kHome;
  }
  m.nav.view = target;
  m.act.actionResult = nullptr;
  m.act.actionLog.clear();
  m.act.actionTitle.clear();
  m.act.actionBusy = false;
  m.act.actionBack = kHome;
  m.scr = screenState{};
  return refreshStatus(m.deps());
}

Cmd resultKeysHandle(Model& m, const std::string& k) {
  if (k == "j" || k == "down") {
    scrollBy(m, 1);
    return {};
  }
  if (k == "k" || k == "up") {
    scrollBy(m, -1);
    return {};
  }
  if (k == "y") {
    const ActionResult* r = m.act.actionResult.get();
    if (m.nav.view == kAction && r && r->OK && !r->Copy.empty()) {
      m.nav.notice = copyText(m, r->Copy, "the full log");
    } else {
      m.nav.notice = copyText(m, screenText(m), "this screen");
    }
    return {};
  }
  if (k == "g") {
    if (m.nav.view != kAction || !m.act.actionResult) return {};
    // Copied out, because opening the target can start an action, and startActionBack drops
    // actionResult.
    std::string target = m.act.actionResult->Goto;
    auto items = menu(m);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!target.empty() && items[i].Key == target) {
        m.nav.view = kHome;
        m.nav.cursor = static_cast<int>(i);
        return activateMenu(m);
      }
    }
    if (gotoLabel(m, target)) return handleBoot(m, target, {});
    return {};
  }
  if (k == "b" || k == "esc") return goBack(m);
  if (k == "enter") return m.act.actionBusy ? Cmd{} : goBack(m);
  if (k == "ctrl+c") return quitAll(m);
  return {};
}

// Both keys need actionRerun. Pausing cancels the job but keeps actionSeq, unlike abandonAction,
// so the job's closing message still matches this action; actionPausing makes a second p do
// nothing meanwhile. Retry opens once the action is paused or has a result that is not OK.
Handled pauseRetry(Model& m, const std::string& k) {
  if (k == "p" && m.act.actionBusy && m.act.actionRerun && !m.act.actionPausing) {
    m.act.actionPausing = true;
    if (m.act.actionCancel) {
      m.act.actionCancel();
      m.act.actionCancel = nullptr;
    }
    return Cmd{};
  }
  if (k == "r" && m.act.actionRerun && !m.act.actionBusy &&
      (m.act.actionPaused || (m.act.actionResult && !m.act.actionResult->OK))) {
    // The local copy keeps the step alive: m is moved into the call, and a step that goes through
    // startActionBack clears actionRerun while the step is still running.
    auto rerun = m.act.actionRerun;
    auto [next, cmd] = (*rerun)(std::move(m));
    m = std::move(next);
    return std::move(cmd);
  }
  return std::nullopt;
}

Cmd homeKeys(Model& m, const std::string& k) {
  m.nav.homeMoved = true;
  const int last = static_cast<int>(menu(m).size()) - 1;
  if (k == "q" || k == "ctrl+c") return quitAll(m);
  if (k == "r") return termui::Batch(refreshStatus(m.deps()), checkUpdateNotice(m.deps()));
  if (k == "k" || k == "up") {
    m.nav.cursor = std::max(m.nav.cursor - 1, 0);
    return {};
  }
  if (k == "j" || k == "down") {
    m.nav.cursor = std::min(m.nav.cursor + 1, last);
    return {};
  }
  if (k == "h" || k == "left") {
    moveColumn(m, -1);
    return {};
  }
  if (k == "l" || k == "right") {
    moveColumn(m, 1);
    return {};
  }
  if (k == " " || k == "enter") return activateMenu(m);
  auto items = menu(m);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Shortcut.empty() && items[i].Shortcut == k) {
      m.nav.cursor = static_cast<int>(i);
      return activateMenu(m);
    }
  }
  return {};
}

Cmd loginKeys(Model& m, const std::string& k) {
  if (k == "c" && !m.login.loginCode.empty()) {
    m.login.loginCopied = copyText(m, std::string(lib::TrimSpace(m.login.loginCode)), "code");
    return {};
  }
  if (k == "u" && !m.login.loginURL.empty()) {
    m.login.loginCopied = copyText(m, std::string(lib::TrimSpace(m.login.loginURL)), "link");
    return {};
  }
  if (k == "b" || k == "esc") {
    cancelLogin(m);
    m.nav.view = kHome;
    return refreshStatus(m.deps());
  }
  if (k == "ctrl+c") {
    cancelLogin(m);
    return termui::Quit();
  }
  return {};
}

// The screens whose handlers come with their own screens: back goes home and
// ctrl+c quits after stopping all work.
Handled pendingKeys(Model& m, const std::string& k) {
  if (k == "esc" || k == "b") {
    m.nav.view = kHome;
    m.forms.form = nullptr;
    m.forms.formKind.clear();
    return refreshStatus(m.deps());
  }
  return std::nullopt;
}

}  // namespace

// One count for the whole process. startActionBack adds 1 to the old value, so numbering begins at
// 1, apart from the 0 that abandonAction leaves in actionSeq.
std::atomic<std::uint64_t>& actionCounter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

void cancelLogin(Model& m) {
  if (m.login.loginCancel) {
    m.login.loginCancel();
    m.login.loginCancel = nullptr;
  }
  m.login.loginBusy = false;
}

// Asks the job to stop without waiting for it. Messages it still sends carry the old number, which
// actionSeq no longer holds. For a rerunnable action downloadWinding keeps that number, so it is
// saved before the reset. actionBusy is left to the caller.
void abandonAction(Model& m) {
  if (m.act.actionRerun) m.act.downloadWinding = m.act.actionSeq;
  if (m.act.actionCancel) {
    m.act.actionCancel();
    m.act.actionCancel = nullptr;
  }
  m.act.actionSeq = 0;
}

// Puts the action view on a fresh state and returns the job batched with the spinner's tick. Since
// actionRerun is cleared here, a caller that wants pause and retry must set it after this returns.
Cmd startActionBack(Model& m, const std::string& title, int back, Job j) {
  if (m.act.actionBusy) abandonAction(m);
  m.hubs.screenHub.clear();
  const std::uint64_t seq = actionCounter().fetch_add(1) + 1;
  m.act.actionSeq = seq;
  Cmd wrapped = toCmd(tracked(stampAction(seq, std::move(j))));
  m.nav.view = kAction;
  m.act.actionBack = back;
  m.act.actionBusy = true;
  m.act.actionResult = nullptr;
  m.act.actionLog.clear();
  m.act.transfers.clear();
  m.act.actionRerun = nullptr;
  m.act.actionPausing = false;
  m.act.actionPaused = false;
  m.act.actionTitle = title;
  m.act.actionStart = Clock::now();
  m.scr = screenState{};
  return termui::Batch(std::move(wrapped), m.look.spin.Tick());
}

// The cancel function is stored only after startActionBack, which may abandon a running action and
// so call whatever actionCancel holds; stored earlier, the new job's own cancel would be fired.
Cmd startCancellableAction(Model& m, const std::string& title, int back, Job j, contextCancel cancel) {
  Cmd out = startActionBack(m, title, back, std::move(j));
  m.act.actionCancel = std::move(cancel);
  return out;
}

Cmd handleKey(Model& m, const termui::KeyMsg& key) {
  const std::string& k = key.name;
  if (m.anim.splash >= 0) {
    m.anim.splash = -1;
    return {};
  }
  if (Handled h = handleInteractKeys(m, key)) return std::move(*h);
  if (Handled h = pageKeys(m, k)) return std::move(*h);
  // Reached only by keys that neither layer above used, so a notice lasts until a key goes on to
  // the view itself.
  m.nav.notice.clear();
  Handled h;
  switch (m.nav.view) {
    case kLogin:
      return loginKeys(m, k);
    case kHelp:
      return resultKeysHandle(m, k);
    case kAction:
      if (Handled sc = handleScreenKeys(m, key)) return std::move(*sc);
      if (Handled p = pauseRetry(m, k)) return std::move(*p);
      return resultKeysHandle(m, k);
    case kConfigHub:
      return handleConfigHub(m, k);
    case kSectionHub:
      return handleHub(m, k);
    case kSettings:
      return handleSettingsKeys(m, k);
    case kOrvi:
      return handleOrviKeys(m, key);
    case kMockHub:
    case kScenarioPick:
    case kMockRun:
      return handleMockKeys(m, k);
    case kConnect:
      return handleConnectKeys(m, k);
    case kInstallHub:
    case kRuntimeHub:
      return handleInstallKeys(m, k);
    case kLocalHub:
    case kLocalRun:
    case kReceiverHub:
    case kReceiverRun:
      return handleServiceKeys(m, k);
    case kUpdate:
      return handleUpdateKeys(m, k);
    case kExplain:
      return handleExplainHub(m, k);
    case kForm:
      if (m.forms.form) return handleFormKeys(m, key);
      h = pendingKeys(m, k);
      break;
    default:
      // A view number outside the known range is treated as home; the other views that end up here
      // get only the back keys.
      if (m.nav.view < 0 || m.nav.view > kConnect || m.nav.view == kHome) return homeKeys(m, k);
      h = pendingKeys(m, k);
      break;
  }
  if (h) return std::move(*h);
  // A key the view gives no meaning: ctrl+c still quits, after stopping all work.
  if (k == "ctrl+c") return quitAll(m);
  return {};
}

}  // namespace tui
