// The local platform and receiver hubs: the cursor every hub list shares, the keys of a
// verb list, entering and leaving hubs, the two hub pages and the cards a running view
// shows before the service hands over a live handle.
#include <algorithm>
#include <string>
#include <vector>

#include "termui/text.h"
#include "tui/form.h"
#include "tui/model.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// A service counts as up as soon as its start is under way, because the flag alone is enough.
// hubLen and the verb lists share this test, so the row count and the rows change together.
bool localUp(const Model& m) { return m.run.localInfo || m.run.localStarting; }
bool receiverUp(const Model& m) { return m.run.receiverInfo || m.run.recvStarting; }

// The stop call runs first; quitting is only handed back as a command for the caller to run.
Cmd stopAndQuit(Model& m) {
  stopService(m);
  return termui::Quit();
}

// Running is tested before starting, so a hub with both set shows the address and no spinner. The
// address is read in the running branch only, so callers may pass an empty one otherwise.
std::string hubState(const Model& m, bool running, bool starting, const std::string& verb,
                     const std::string& where) {
  const ui::Painter& p = painterOf(m.look.theme);
  if (running) return p.Dot(ui::Level::OK) + " " + p.Strong(verb) + "  " + p.Muted(where);
  if (starting) return p.Dot(ui::Level::None) + " " + m.look.spin.View() + " " + p.Muted("starting…");
  return p.Muted("○") + " " + p.Muted("stopped");
}

// The card a running view shows while the service starts, or while it runs without a
// live handle: rows of label and shown value.
struct cardRow {
  std::string label, value;
};

// The content is built twice, as unstyled lines and as the styled body, and renderFittedCard gets
// both. Rows and warning are used only in the listening state; while starting, the body is the
// spinner with the starting text.
std::string serviceCard(const Model& m, const std::string& title, const std::string& sub, bool starting,
                        const std::string& startingText, const std::vector<cardRow>& rows,
                        const std::string& warning) {
  const Theme& t = m.look.theme;
  // The margin is 6 columns with a floor of 24: a width of 80 gives 74, and a width of 20 gives 24
  // rather than 14.
  const int avail = std::max(m.nav.width - 6, 24);
  std::vector<std::string> plain;
  std::string body, hints;
  termui::Style style;
  if (starting) {
    style = t.InfoCard;
    plain = {"● Starting…"};
    body = m.look.spin.View() + " " + startingText;
    hints = "s / esc  stop";
  } else {
    style = t.SuccessCard;
    std::string head = "● listening";
    std::vector<std::string> lines = {t.Ok.Render("●  listening"), ""};
    for (const auto& r : rows) {
      head += r.label + "  " + r.value;
      lines.push_back(kv(t, r.label, r.value));
    }
    plain.push_back(head);
    if (!warning.empty()) {
      plain.push_back(warning);
      // A blank line sets the warning apart from the rows, and the warning is wrapped to the width
      // the card is given.
      lines.emplace_back();
      lines.push_back(t.Warn.Render(wrapText(warning, avail)));
    }
    body = joinLines(lines);
    hints = "s stop  ·  esc back";
  }
  std::vector<std::string> page = {pageHeader(m, title, sub), "", renderFittedCard(avail, plain, body, style), "",
                                   keysLine(hints)};
  return joinLines(page);
}

}  // namespace

// ---- The shared hub cursor ------------------------------------------------------------------

int hubCursor(const Model& m, int n) {
  // One stored cursor serves all the lists, so it counts only for the view that claimed it.
  // Section hubs also compare the hub key. A cursor past the end falls back to the first row, not
  // the last: with 2 stored and two rows left, the result is 0.
  const bool owner = m.hubs.svcOwner == m.nav.view && (m.nav.view != kSectionHub || m.hubs.svcHub == m.hubs.hubID);
  if (owner && m.hubs.svcCursor >= 0 && m.hubs.svcCursor < n) return m.hubs.svcCursor;
  return 0;
}

// The cursor must be read before the owner is overwritten. In the other order, a row left by
// another hub would already look like this hub's own and be kept.
void claimHubCursor(Model& m, int n) {
  m.hubs.svcCursor = hubCursor(m, n);
  m.hubs.svcOwner = m.nav.view;
  m.hubs.svcHub = m.hubs.hubID;
}

// These counts must match the rows the lists really have: when localHubItems or receiverHubItems
// gains a row, the number here has to follow, or the claim would reset a cursor standing on the
// new row.
int hubLen(const Model& m) {
  switch (m.nav.view) {
    case kLocalHub:
      return localUp(m) ? 3 : 2;
    case kReceiverHub:
      return receiverUp(m) ? 2 : 1;
    case kExplain:
      return static_cast<int>(m.ex.explainTopics.size());
    case kConfigHub:
      return 2;
    case kSectionHub: {
      const hubDef* h = findHub(m.hubs.hubID);
      // An unknown hub key counts as an empty list.
      return h ? static_cast<int>(h->Items.size()) : 0;
    }
    default:
      return 0;
  }
}

// The cursor is changed in place, while the result says which row was picked or that the hub
// should be left. Moves and unknown keys return an empty pick.
verbPick handleVerbHub(const std::vector<verbItem>& rows, int& cursor, const std::string& key) {
  const int n = static_cast<int>(rows.size());
  if (key == "up" || key == "k") {
    cursor = std::max(cursor - 1, 0);
    return {};
  }
  if (key == "down" || key == "j") {
    // The outer max is for the empty list, where n - 1 is -1 and would otherwise become the
    // cursor. With three rows, 1 moves to 2, and 2 stays at 2.
    cursor = std::max(std::min(cursor + 1, n - 1), 0);
    return {};
  }
  if (key == "enter" || key == " ") {
    // This check has to come before the cast below, which would turn a negative cursor into a huge
    // index.
    if (cursor < 0 || cursor >= n) return {};
    return {rows[static_cast<std::size_t>(cursor)].Key, false};
  }
  if (key == "b" || key == "esc") return {"", true};
  // Shortcuts are tried last, so a row cannot take over a navigation key. If two rows share a
  // shortcut, the first one wins.
  for (int i = 0; i < n; ++i) {
    const verbItem& r = rows[static_cast<std::size_t>(i)];
    if (!r.Shortcut.empty() && r.Shortcut == key) {
      // The cursor follows the shortcut, so the picked row is the current one when the list is
      // shown again.
      cursor = i;
      return {r.Key, false};
    }
  }
  return {};
}

// ---- Entering and leaving -------------------------------------------------------------------

void openLocalHub(Model& m) {
  // The recorded return is reset to home, so a caller that wants another return must write hubBack
  // and hubBackFor after this call.
  m.nav.view = kLocalHub;
  m.hubs.svcCursor = 0;
  m.hubs.svcOwner = kLocalHub;
  m.nav.hubBack = kHome;
  m.nav.hubBackFor = kHome;
}

void openReceiverHub(Model& m) {
  m.nav.view = kReceiverHub;
  m.hubs.svcCursor = 0;
  m.hubs.svcOwner = kReceiverHub;
}

// The record applies only to the hub it names and is used once: the target is worked out before
// both fields are reset.
void leaveHub(Model& m, int hub) {
  const int target = m.nav.hubBackFor == hub ? m.nav.hubBack : kHome;
  m.nav.hubBack = kHome;
  m.nav.hubBackFor = kHome;
  m.nav.view = target;
}

// ---- The two hubs ---------------------------------------------------------------------------

std::vector<verbItem> localHubItems(const Model& m) {
  const verbItem cleanup{"cleanup", "Clean up", "Remove hosts entries and local certificates", "c"};
  if (localUp(m)) {
    // The key "s" stops here and starts in the other list, so its meaning depends on the state
    // when the key is handled.
    return {{"live", "Open live view", "Watch requests as they arrive", "o"},
            {"stop", "Stop the platform", "Apps pointed at it lose their backend", "s"},
            cleanup};
  }
  return {{"start", "Start the platform", "Run consent and ingest on this machine", "s"}, cleanup};
}

std::vector<verbItem> receiverHubItems(const Model& m) {
  if (receiverUp(m)) {
    return {{"live", "Open live view", "Watch exports as they arrive", "o"},
            {"stop", "Stop receiving", "Senders get errors until it is back", "s"}};
  }
  return {{"start", "Start receiving", "Accept ZXI exports from Tessarin Vaela", "s"}};
}

// The model is const here, so the cursor is read through hubCursor and not claimed. A page drawn
// before its first key therefore still shows a valid row.
std::string renderVerbHub(const Model& m, const std::string& title, const std::string& state,
                          const std::vector<verbItem>& rows) {
  const int cursor = hubCursor(m, static_cast<int>(rows.size()));
  std::vector<std::string> lines = {pageHeader(m, title, ""), state, ""};
  for (auto& l : verbList(m, rows, cursor, std::max(m.nav.width - 4, 20))) lines.push_back(std::move(l));
  lines.push_back(keysLine("↑↓ move · enter open · esc back"));
  return joinLines(lines);
}

std::string viewLocalHub(const Model& m) {
  const std::string where = m.run.localInfo ? m.run.localInfo->Address : std::string();
  return renderVerbHub(m, "Local platform",
                       hubState(m, m.run.localInfo != nullptr, m.run.localStarting, "Listening", where),
                       localHubItems(m));
}

std::string viewReceiverHub(const Model& m) {
  const std::string where = m.run.receiverInfo ? m.run.receiverInfo->Endpoint : std::string();
  return renderVerbHub(m, "ZXI receiver",
                       hubState(m, m.run.receiverInfo != nullptr, m.run.recvStarting, "Receiving", where),
                       receiverHubItems(m));
}

namespace {

Cmd handleLocalHub(Model& m, const std::string& key) {
  if (key == "ctrl+c") return stopAndQuit(m);
  // The rows are built anew for each key, so a service that ended since the last drawing offers
  // its stopped verbs.
  verbPick pick = handleVerbHub(localHubItems(m), m.hubs.svcCursor, key);
  if (pick.leave) {
    leaveHub(m, kLocalHub);
    return refreshStatus(m.deps());
  }
  if (pick.key == "live") {
    m.nav.view = kLocalRun;
    return liveTick(m);
  }
  if (pick.key == "stop") {
    // Nothing is stopped yet, this only asks; true means the local platform and false the
    // receiver.
    confirmStopService(m, true);
    return {};
  }
  if (pick.key == "start") {
    openLocalForm(m);
    return {};
  }
  if (pick.key == "cleanup") {
    openCleanupForm(m);
    return {};
  }
  return {};
}

Cmd handleReceiverHub(Model& m, const std::string& key) {
  if (key == "ctrl+c") return stopAndQuit(m);
  verbPick pick = handleVerbHub(receiverHubItems(m), m.hubs.svcCursor, key);
  if (pick.leave) {
    // Home is set directly, without leaveHub, so a return recorded for the local hub survives.
    m.nav.view = kHome;
    return refreshStatus(m.deps());
  }
  if (pick.key == "live") {
    m.nav.view = kReceiverRun;
    return liveTick(m);
  }
  if (pick.key == "stop") {
    confirmStopService(m, false);
    return {};
  }
  if (pick.key == "start") {
    openReceiverForm(m);
    return {};
  }
  return {};
}

}  // namespace

Cmd handleServiceKeys(Model& m, const std::string& key) {
  // The running views must branch off before the claim. They have no rows, so claiming would store
  // cursor 0 under their view and the hub would lose its row.
  if (m.nav.view == kLocalRun || m.nav.view == kReceiverRun) return handleServiceRunKeys(m, key);
  // The handlers below use the stored cursor directly, so it has to be made valid for this view
  // first.
  claimHubCursor(m, hubLen(m));
  switch (m.nav.view) {
    case kLocalHub:
      return handleLocalHub(m, key);
    case kReceiverHub:
      return handleReceiverHub(m, key);
    case kConfigHub:
      return handleConfigHub(m, key);
    default:
      return {};
  }
}

// ---- The running views' cards ---------------------------------------------------------------

std::string viewLocalRun(const Model& m) {
  const LocalInfo* info = m.run.localInfo.get();
  if (!m.run.localStarting && info && info->Watch) return viewLocalLive(m);
  // A missing info counts as starting, which also guarantees that info is not null wherever the
  // rows are filled.
  const bool starting = m.run.localStarting || !info;
  std::vector<cardRow> rows;
  std::string warning;
  if (!starting) {
    rows.push_back({"Address", info->Address});
    if (!info->HTTPSURL.empty()) rows.push_back({"HTTPS", info->HTTPSURL});
    // The key is masked before it enters a row, so neither form of the card holds the real value.
    if (!info->APIKey.empty()) rows.push_back({"API key", mask(info->APIKey)});
    if (!info->WebURL.empty()) rows.push_back({"Dashboard", info->WebURL});
    warning = info->TrustWarning;
  }
  return serviceCard(m, "Local running", "platform server", starting, "Starting local platform…", rows, warning);
}

std::string viewReceiverRun(const Model& m) {
  const ReceiverInfo* info = m.run.receiverInfo.get();
  if (!m.run.recvStarting && info && info->Watch) return viewReceiverLive(m);
  const bool starting = m.run.recvStarting || !info;
  std::vector<cardRow> rows;
  if (!starting) {
    rows.push_back({"Endpoint", info->Endpoint});
    rows.push_back({"Token", mask(info->Token)});
    rows.push_back({"Format", info->Format});
    // An empty output path still gets its row, so the user learns that payloads are not kept.
    rows.push_back({"Writing", info->Out.empty() ? "discarded (set \"Write to\" to keep payloads)" : info->Out});
    rows.push_back({"Gzip", info->Gzip ? "on" : "off"});
  }
  return serviceCard(m, "Receiver running", "ZXI export listener", starting, "Starting receiver…", rows, {});
}

}  // namespace tui
