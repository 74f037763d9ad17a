// The live views of the local platform and the receiver: one snapshot per drawing, the
// counters and the most recent requests or exports, and the keys of the running views.
//
// Methods, paths, ids and reasons come from whoever calls the services, so they are
// cleaned of control characters before the terminal sees them.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "telemetry/telemetry.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/gauge.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

using theme::Token;

// The six newest entries, or all of them with the full log on.
std::size_t shownCount(const Model& m, std::size_t n) { return m.hubs.svcFullLog || n < 6 ? n : 6; }

// Gives local wall-clock time as HH:MM:SS. localtime_r fills the caller's own struct and returns
// null when the time can't be converted; the placeholder is eight columns wide as well, so the
// columns after it stay aligned.
std::string clockOf(telemetry::Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "--:--:--";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The split is at 400: a redirect such as 302 is painted like a success, while 400 and above take
// the error colour.
std::string statusText(const ui::Painter& p, int status) {
  const std::string s = std::to_string(status);
  return status >= 400 ? p.Err(s) : p.OK(s);
}

// Zero and negative counts both draw as a plain "0", so the error colour appears only once
// something has gone wrong. 1234 is drawn as 1,234.
std::string countText(const ui::Painter& p, std::int64_t n) {
  return n < 1 ? p.Strong("0") : p.Err(thousands(n));
}

// The uptime is worked out from the current time at each drawing, so it moves on only when the
// page is redrawn.
std::string statusLine(const Model& m, const std::string& verb, const std::string& where, telemetry::Time started,
                       int w) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::string left = p.Dot(ui::Level::OK) + " " + p.Strong(verb) + "  " + p.Text(where);
  std::string right = p.Faint("up ") + p.Strong(uptime(telemetry::Now() - started));
  return spaceBetween(left, right, w);
}

// The indent of two and the label padded to ten make the values start at column 12 on both pages.
std::string field(const ui::Painter& p, const std::string& label) { return "  " + p.Muted(ui::Pad(label, 10)); }

// A stored export's path in n columns: the folder is cut before the file's own name,
// which is what tells the rows apart; a name too long itself is cut in its middle.
std::string fitStoredFile(const std::string& path, int n) {
  if (termui::Width(path) <= n) return path;
  const std::size_t slash = path.rfind('/');
  // Without a slash, or with the only one at the start, there is no folder to shorten, so the
  // whole path is cut in its middle.
  if (slash == std::string::npos || slash == 0) return ui::Middle(path, n);
  // The name keeps its leading slash, so a cut path reads "…/name". With 34 columns and a name of
  // 27 including the slash, 7 are left for the folder: "/srv/a…/tessarin_export_exp-5.json".
  const std::string name = path.substr(slash);
  const int room = n - termui::Width(name);
  // Below two columns the folder couldn't show even one character beside the ellipsis.
  if (room < 2) return ui::Middle(path, n);
  return ui::Truncate(path.substr(0, slash), room) + name;
}

// Names what the next press of "l" does, not the mode now in force.
std::string logHint(const Model& m) { return m.hubs.svcFullLog ? "l recent only" : "l full log"; }

}  // namespace

// Expects the entries oldest first and returns them newest first, one line each. The paths of all
// entries are cleaned and measured before any row is built, so the path column keeps its width
// when the full log is switched on or off.
std::vector<std::string> requestRows(const Model& m, const std::vector<telemetry::Request>& recent, int w) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::vector<std::string> paths;
  paths.reserve(recent.size());
  int pathW = 0;
  for (const auto& r : recent) {
    paths.push_back(ui::Printable(r.Path));
    pathW = std::max(pathW, termui::Width(paths.back()));
  }
  const std::size_t n = shownCount(m, recent.size());
  // The column is as wide as the widest path, up to a third of the page, and that limit never
  // drops below 16. A page of 60 allows 20 columns and one of 30 allows 16.
  const int colW = std::min(pathW, std::max(w / 3, 16));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Counts back from the end. n is at most the number of entries, so the index can't wrap below
    // zero, and an empty list skips the loop.
    const std::size_t at = recent.size() - 1 - i;
    const telemetry::Request& r = recent[at];
    std::string line = "  " + p.Faint(clockOf(r.At)) + "  " + p.Muted(ui::Pad(ui::Printable(r.Method), 6)) +
                       p.Text(ui::Pad(ui::Truncate(paths[at], colW), colW)) + "  " + statusText(p, r.Status) + "  " +
                       p.Text(ui::PadLeft(durMS(r.Took), 5));
    if (!r.Note.empty()) {
      // The 3 is the gap drawn before the note. With 8 columns or fewer left the note is dropped
      // altogether rather than cut to a scrap.
      const int room = w - termui::Width(line) - 3;
      if (room > 8) {
        std::string note = ui::Truncate(ui::Printable(r.Note), room);
        line += "   " + (r.Status < 400 ? p.Faint(note) : p.Err(note));
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Same order and row limit as requestRows, but the end of the row depends on the status: a failure
// shows its reason and a success shows where it was stored. Either may be missing, and then the
// row ends after the size.
std::vector<std::string> exportRows(const Model& m, const std::vector<telemetry::Export>& recent, int w) {
  const ui::Painter& p = painterOf(m.look.theme);
  const std::size_t n = shownCount(m, recent.size());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    const telemetry::Export& e = recent[recent.size() - 1 - i];
    const std::string id = e.ID.empty() ? std::string("—") : ui::Printable(e.ID);
    std::string line = "  " + p.Faint(clockOf(e.At)) + "  " + statusText(p, e.Status) + "  " +
                       p.Text(ui::Pad(ui::Truncate(id, 24), 24)) + "  " + p.Muted(ui::PadLeft(humanBytes(e.Bytes), 8));
    // Measured before the tail is added; with a three-digit status and a size that fits its 8
    // columns this comes to 51.
    const int width = termui::Width(line);
    std::string tail;
    if (e.Status >= 400) {
      // The reason gets at least 8 columns even when none are left, so on a very narrow page the
      // row may run past w.
      if (!e.Note.empty()) tail = p.Err(ui::Truncate(ui::Printable(e.Note), std::max(w - width - 3, 8)));
    } else if (!e.Path.empty()) {
      // The 5 covers the gap of three plus the arrow and its space. Control characters go first,
      // so the width is measured on the text that is drawn.
      tail = p.Faint("→ " + fitStoredFile(tildePath(ui::Printable(e.Path)), std::max(w - width - 5, 8)));
    }
    if (!tail.empty()) line += "   " + tail;
    out.push_back(std::move(line));
  }
  return out;
}

// Needs m.run.localInfo and its Watch to be set, as both are dereferenced at once. The snapshot is
// taken a single time, so the counters, the sparkline and the rows of one drawing agree.
std::string viewLocalLive(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const LocalInfo& info = *m.run.localInfo;
  // The floor of 20 keeps the widths derived from it positive on a tiny terminal.
  const int w = std::max(m.nav.width - 4, 20);
  const telemetry::LocalSnapshot s = info.Watch->Snapshot();
  // The address may be a bare host and port; the scheme is added so that the address on the page
  // is a complete URL.
  const std::string url = info.Address.find("://") == std::string::npos ? "http://" + info.Address : info.Address;

  std::vector<std::string> body = {statusLine(m, "Listening", url, s.Started, w)};
  if (!info.HTTPSURL.empty()) body.push_back(field(p, "HTTPS") + p.Text(info.HTTPSURL));
  if (!info.APIKey.empty()) body.push_back(field(p, "API key") + p.Text(mask(info.APIKey)) + "  " + p.Chip("y"));
  if (!info.WebURL.empty()) body.push_back(field(p, "Dashboard") + p.Text(info.WebURL) + "  " + p.Chip("o"));
  if (!info.TrustWarning.empty()) body.push_back("  " + p.Warn("! " + ui::Truncate(info.TrustWarning, w - 4)));
  body.emplace_back();

  // A quarter of the page, kept between 12 and 40 cells: a terminal of 120 gives w = 116 and 29
  // cells.
  const int sparkW = std::min(std::max(w / 4, 12), 40);
  const auto [lo, hi] = ui::SparkRange(s.PerInterval, 2);
  body.push_back(p.Label("Requests") + "  " + p.Strong(thousands(s.Requests)) + "   " +
                 p.Info(ui::Sparkline(s.PerInterval, sparkW, lo, hi)) + "   " + p.Faint("p95 ") +
                 p.Strong(durMS(s.P95)) + "   " + p.Faint("errors ") + countText(p, s.Errors));
  body.emplace_back();
  body.push_back(p.Label("Recent"));
  if (s.Recent.empty()) {
    body.push_back("  " + p.Faint("No requests yet. Point your app at ") + p.Text(url) +
                   p.Faint(" and they show up here."));
  } else {
    for (auto& l : requestRows(m, s.Recent, w)) body.push_back(std::move(l));
  }

  // The conditions match those in handleServiceRunKeys, so a key that would do nothing isn't
  // offered. Change both together.
  std::string hints = "s stop";
  if (!info.APIKey.empty()) hints += " · y copy key";
  if (!info.WebURL.empty()) hints += " · o open dashboard";
  hints += " · " + logHint(m) + " · esc back (keeps running)";
  return joinLines({pageHeader(m, "Local platform", ""), joinLines(body), keysLine(hints)});
}

// Like the local page, it needs m.run.receiverInfo and its Watch to be set, and draws everything
// from one snapshot.
std::string viewReceiverLive(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const ReceiverInfo& info = *m.run.receiverInfo;
  const int w = std::max(m.nav.width - 4, 20);
  const telemetry::ReceiverSnapshot s = info.Watch->Snapshot();

  std::vector<std::string> body = {statusLine(m, "Receiving", info.Endpoint, s.Started, w)};
  if (!info.Token.empty()) {
    body.push_back(field(p, "Token") + p.Text(mask(info.Token)) + "  " + p.Chip("t") +
                   p.Faint("  senders send it as Authorization: Bearer"));
  }
  if (!info.Out.empty()) {
    body.push_back(field(p, "Exports") + p.Text(tildePath(ui::Printable(info.Out))) + p.Faint(" · " + info.Format));
  } else {
    body.push_back(field(p, "Exports") + p.Faint("not kept · choose a folder in Write to on the form to save them"));
  }
  body.emplace_back();
  body.push_back(p.Label("Received") + "  " + p.Strong(thousands(s.Received)) + "   " + p.Faint("rejected ") +
                 countText(p, s.Rejected) + "   " + p.Faint("data ") + p.Strong(humanBytes(s.Bytes)));
  body.emplace_back();
  body.push_back(p.Label("Recent"));
  if (s.Recent.empty()) {
    body.push_back("  " + p.Faint("Nothing yet. Exports POSTed to ") + p.Text(info.Endpoint) +
                   p.Faint(" show up here."));
  } else {
    for (auto& l : exportRows(m, s.Recent, w)) body.push_back(std::move(l));
  }

  std::string hints = "s stop · y copy endpoint";
  if (!info.Token.empty()) hints += " · t copy token";
  hints += " · " + logHint(m) + " · esc back (keeps running)";
  return joinLines({pageHeader(m, "ZXI receiver", ""), joinLines(body), keysLine(hints)});
}

// The view alone decides which service the keys act on: anything but kLocalRun counts as the
// receiver. Keys that don't apply return an empty command and leave the notice as it was.
Cmd handleServiceRunKeys(Model& m, const std::string& key) {
  const bool local = m.nav.view == kLocalRun;
  if (key == "s") {
    confirmStopService(m, local);
    return {};
  }
  if (key == "c" || key == "y") {
    // The info pointer is null while a service is still starting, so it is checked before each
    // use.
    if (local && m.run.localInfo && !m.run.localInfo->APIKey.empty()) {
      m.nav.notice = copyText(m, m.run.localInfo->APIKey, "the API key", true);
    } else if (!local && m.run.receiverInfo) {
      m.nav.notice = copyText(m, m.run.receiverInfo->Endpoint, "the endpoint");
    }
    return {};
  }
  if (key == "t") {
    if (!local && m.run.receiverInfo && !m.run.receiverInfo->Token.empty()) {
      m.nav.notice = copyText(m, m.run.receiverInfo->Token, "the token", true);
    }
    return {};
  }
  if (key == "o") {
    if (local && m.run.localInfo && !m.run.localInfo->WebURL.empty()) {
      lib::Error e = openURL(m.run.localInfo->WebURL);
      m.nav.notice = e ? "Couldn't open a browser: " + e.Message() : "Opened the dashboard";
    }
    return {};
  }
  if (key == "l") {
    m.hubs.svcFullLog = !m.hubs.svcFullLog;
    return {};
  }
  if (key == "b" || key == "esc") {
    // Going back resets the log mode and cursor but touches neither the cancel function nor the
    // run info, which is why the service keeps running. The view and svcOwner must move to the
    // same hub.
    m.hubs.svcFullLog = false;
    m.hubs.svcCursor = 0;
    if (local) {
      m.nav.view = kLocalHub;
      m.hubs.svcOwner = kLocalHub;
    } else {
      m.nav.view = kReceiverHub;
      m.hubs.svcOwner = kReceiverHub;
    }
    return {};
  }
  if (key == "ctrl+c") {
    // Stops without the confirmation that "s" asks for, and does so before the quit command is
    // handed back.
    stopService(m);
    return termui::Quit();
  }
  return {};
}

}  // namespace tui
