// The running mock stream: status, one chart block per signal, the counters, the
// scenario switch list, and the keys that steer the stream while it runs. Every frame
// is drawn from one fresh snapshot; nothing derived from it is kept.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"
#include "telemetry/telemetry.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/gauge.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// The least span handed to ui::SparkRange for a signal's chart, in that signal's own scale: 8 for
// hr but 0.4 for temp. A key not listed gets 0.
double minSpan(std::string_view key) {
  if (key == "hr") return 8;
  if (key == "hrv") return 10;
  if (key == "eda") return 0.5;
  if (key == "temp") return 0.4;
  if (key == "motion") return 0.5;
  return 0;
}

// A signal the snapshot lacks comes back as an empty series, which seriesBlock draws with a dash
// for the label and an ellipsis for the value, so the chart keeps its place on the screen.
telemetry::Series seriesOf(const telemetry::MockSnapshot& s, std::string_view key) {
  for (const auto& x : s.Signals) {
    if (x.Key == key) return x;
  }
  return {};
}

// "50hz" -> "50", then upper case: "50 Hz" once the caller adds the unit.
std::string rateText(std::string_view rate) {
  std::string r(rate);
  if (r.size() > 1 && r.ends_with("hz")) r.resize(r.size() - 2);
  return upper(r);
}

// A stream can have mockInfo and still no Live control; it is then drawn without charts, and the
// keys that steer it do nothing.
bool hasLive(const Model& m) { return m.mock.mockInfo && m.mock.mockInfo->Live; }

}  // namespace

// Gives two lines, or three with with_range. The third is added even when there is neither a range
// nor a baseline to show, so that blocks set side by side keep the same height.
std::vector<std::string> seriesBlock(const Model& m, const telemetry::Series& s, int w, bool with_range,
                                     const ui::PaintFn& color) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::vector<std::string> out;
  out.push_back(p.Label(s.Label.empty() ? "—" : s.Label));
  std::string value = !s.Text.empty() ? s.Text : !s.Points.empty() ? num(s.Value) : "…";
  std::string head = "  " + p.Strong(value);
  // Counted from the plain text, apart from the painted head. The value 72 with the unit bpm takes
  // 2 + 2 + 1 + 3 = 8 columns.
  int headW = 2 + termui::Width(value);
  if (!s.Unit.empty()) {
    head += " " + p.Muted(s.Unit);
    headW += 1 + termui::Width(s.Unit);
  }
  auto [lo, hi] = ui::SparkRange(s.Points, minSpan(s.Key));
  // The 3 covers the two spaces before the chart and one spare column: a width of 40 with a head
  // of 8 leaves 29. At least 4 cells are asked for, so a very narrow block can run past its width.
  std::string spark = ui::Sparkline(s.Points, std::max(4, w - headW - 3), lo, hi);
  out.push_back(head + "  " + (color ? color(spark) : spark));
  if (with_range) {
    std::string range;
    if (s.Points.size() >= 2) range = num(s.Min) + "–" + num(s.Max);
    if (s.HasBaseline) range += (range.empty() ? "" : " · ") + std::string("baseline ") + num(s.Baseline);
    out.push_back("  " + (range.empty() ? std::string() : p.Faint(range)));
  }
  return out;
}

// Returns one line when all three parts fit, otherwise three joined by line breaks, so the caller
// has to split the result before adding it to its lines.
std::string mockCounters(const Model& m, int w, const telemetry::MockSnapshot& s) {
  const ui::Painter& p = painterOf(m.look.theme);
  const telemetry::Clients& c = s.Clients;
  std::string clients = p.Label("Clients") + "  " + p.Strong(fmt::format("{}", c.Total())) + p.Text(" connected ") +
                        p.Faint(fmt::format("(ws {} · sse {} · udp {})", c.WS, c.SSE, c.UDP));
  std::string events = p.Label("Events") + "  " + p.Strong(thousands(s.Events)) + " " +
                       p.Faint(s.Paused ? std::string("paused") : fmt::format("{:.0f}/s", s.EventsPerSec));
  std::string name(lib::TrimSpace(s.Phase));
  std::string phase = p.Label("Phase") + "  " + p.Text(name.empty() ? "—" : ui::Printable(name)) + " ";
  const std::string cell = "━";
  auto bar = [&](int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += cell;
    return b;
  };
  // A phase with no total has no end: it gets a full bar and the infinity sign, and the division
  // below is never reached with zero.
  if (s.PhaseTotal.count() <= 0) {
    phase += p.Info(bar(16)) + p.Faint(" ∞");
  } else {
    double share = static_cast<double>(s.PhaseElapsed.count()) / static_cast<double>(s.PhaseTotal.count());
    // With 30 of 120 elapsed the share is 0.25, which lights 4 of the 16 cells and leaves 12
    // faint. The clamp holds the bar at full when the elapsed time runs past the total.
    int k = std::clamp(static_cast<int>(std::lround(16 * share)), 0, 16);
    phase += p.Info(bar(k)) + p.Faint(bar(16 - k));
    if (s.Phases >= 2) phase += p.Faint(fmt::format(" {}/{}", s.PhaseIndex, s.Phases));
  }
  const std::string gap = "     ";
  // The 10 stands for the two gaps of five spaces between the parts.
  if (termui::Width(clients) + termui::Width(events) + termui::Width(phase) + 10 <= w)
    return clients + gap + events + gap + phase;
  return clients + "\n" + events + "\n" + phase;
}

// Rows follow the order of s.Scenarios, which handleMockRunKeys indexes with the same cursor, so
// sorting or filtering here would make enter pick the wrong scenario. Names come from the snapshot
// and descriptions from the loaded list, so a row simply has no description until that list is
// there.
std::vector<std::string> mockSwitchList(const Model& m, int w, const telemetry::MockSnapshot& s) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::vector<verbItem> items;
  for (const std::string& name : s.Scenarios) {
    std::string desc;
    for (const auto& sc : m.mock.scenarios) {
      if (sc.Name == name) desc = ui::Printable(sc.Description);
    }
    if (name == s.Scenario) desc = "current · " + desc;
    items.push_back({name, ui::Truncate(ui::Printable(name), 32), desc, ""});
  }
  std::vector<std::string> out{p.Label("Switch scenario"), ""};
  for (auto& l : verbList(m, items, m.mock.mockSwitchCursor, w)) out.push_back(std::move(l));
  return out;
}

std::string viewMockRunScreen(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const int W = std::max(m.nav.width - 4, 20);
  std::vector<std::string> lines{pageHeader(m, "Mock data", "")};
  // Without mockInfo there is no address or stream to describe, so the starting screen also covers
  // that case. Below this point mockInfo can be dereferenced.
  if (m.mock.mockStarting || !m.mock.mockInfo) {
    lines.push_back(p.Dot(ui::Level::None) + " " + m.look.spin.View() + " " + p.Muted("Starting transports…"));
    lines.emplace_back();
    lines.push_back(keysLine("s stop"));
    return joinLines(lines);
  }
  const MockInfo& info = *m.mock.mockInfo;
  if (!info.Live) {
    lines.push_back(p.Dot(ui::Level::OK) + " " + p.Strong("Streaming") + "  " +
                    p.Muted(ui::Printable(info.Scenario) + " · " + info.Vendor));
    lines.emplace_back();
    lines.push_back(p.Muted(info.WebSocketURL));
    lines.emplace_back();
    lines.push_back(keysLine("s stop · esc back"));
    return joinLines(lines);
  }
  const telemetry::MockSnapshot s = info.Live->Snapshot();
  std::string left = p.Dot(s.Paused ? ui::Level::Warn : ui::Level::OK) + " " +
                     p.Strong(s.Paused ? "Paused" : "Streaming") + "  " +
                     p.Muted(ui::Printable(s.Scenario) + " · " + s.Vendor + " · " + rateText(s.Rate) + " Hz");
  std::string right = p.Muted(info.WebSocketURL) + "   " + p.Strong(uptime(telemetry::Now() - s.Started));
  // The address and uptime are dropped whole when both halves and one space between them do not
  // fit in W.
  lines.push_back(termui::Width(left) + 1 + termui::Width(right) <= W ? spaceBetween(left, right, W) : left);
  if (!s.Recording.empty()) lines.push_back(p.Err("●") + " " + p.Text("Recording to ") + p.Strong(s.Recording));
  lines.emplace_back();
  if (m.mock.mockSwitching) {
    for (auto& l : mockSwitchList(m, W, s)) lines.push_back(std::move(l));
    lines.emplace_back();
    lines.push_back(keysLine("↑↓ choose · enter switch · esc cancel"));
    return joinLines(lines);
  }
  const ui::PaintFn accent = [&p](std::string_view t) { return p.Accent(t); };
  const ui::PaintFn info_c = [&p](std::string_view t) { return p.Info(t); };
  const ui::PaintFn muted = [&p](std::string_view t) { return p.Muted(t); };
  // With W at 76, two charts of 36 and a gap of 4 fill the row exactly, and three of 22 with two
  // such gaps take 74. Below that the charts are stacked at full width.
  if (W >= 76) {
    const int E = (W - 4) / 2, T = (W - 8) / 3;
    for (auto& l : sideBySide(E, 4, {seriesBlock(m, seriesOf(s, "hr"), E, true, accent),
                                     seriesBlock(m, seriesOf(s, "hrv"), E, true, info_c)}))
      lines.push_back(std::move(l));
    lines.emplace_back();
    for (auto& l : sideBySide(T, 4, {seriesBlock(m, seriesOf(s, "eda"), T, false, muted),
                                     seriesBlock(m, seriesOf(s, "temp"), T, false, muted),
                                     seriesBlock(m, seriesOf(s, "motion"), T, false, muted)}))
      lines.push_back(std::move(l));
  } else {
    const std::pair<const char*, bool> order[] = {{"hr", true}, {"hrv", true}, {"eda", false}, {"temp", false},
                                                  {"motion", false}};
    for (auto [key, range] : order) {
      std::string_view k(key);
      const ui::PaintFn& c = k == "hr" ? accent : k == "hrv" ? info_c : muted;
      for (auto& l : seriesBlock(m, seriesOf(s, k), W, range, c)) lines.push_back(std::move(l));
    }
  }
  lines.emplace_back();
  for (auto& l : splitNonEmpty(mockCounters(m, W, s))) lines.push_back(std::move(l));
  if (s.Clients.Total() == 0)
    lines.push_back(p.Muted(ui::Truncate("waiting for your app · connect to " + info.WebSocketURL + " · n snippets", W)));
  lines.emplace_back();
  lines.push_back(keysLine(std::string("s stop · ") + (s.Paused ? "space resume" : "space pause") +
                           " · n connect · p scenario · " + (s.Recording.empty() ? "r record" : "r stop recording") +
                           " · y copy URL · esc back"));
  return joinLines(lines);
}

// The open scenario list comes first and takes every key. Next come the keys that work without a
// Live control, such as stop, copy and back, and last those that steer the stream and need one. If
// Live is gone while mockSwitching is still set, the ordinary keys apply again.
Cmd handleMockRunKeys(Model& m, const std::string& k) {
  const bool live = hasLive(m);
  if (m.mock.mockSwitching && live) {
    telemetry::MockSnapshot s = m.mock.mockInfo->Live->Snapshot();
    const int n = static_cast<int>(s.Scenarios.size());
    if (k == " " || k == "enter") {
      m.mock.mockSwitching = false;
      // The snapshot is newer than the one the list was drawn from, so the cursor is checked
      // against the current length. The list is already closed by then, so a cursor out of range
      // or a refused switch also ends the choice.
      if (m.mock.mockSwitchCursor < 0 || m.mock.mockSwitchCursor >= n) return {};
      const std::string name = s.Scenarios[static_cast<std::size_t>(m.mock.mockSwitchCursor)];
      if (lib::Error err = m.mock.mockInfo->Live->SetScenario(name)) {
        m.nav.notice = ui::Printable(err.Message());
      } else {
        m.mock.mockScenario = name;
        m.nav.notice = "Switched to " + ui::Printable(name);
      }
      return {};
    }
    if (k == "b" || k == "esc") m.mock.mockSwitching = false;
    // The inner max keeps the cursor at 0 when there are no scenarios, where n - 1 would be -1.
    if (k == "j" || k == "down") m.mock.mockSwitchCursor = std::min(m.mock.mockSwitchCursor + 1, std::max(n - 1, 0));
    if (k == "k" || k == "up") m.mock.mockSwitchCursor = std::max(m.mock.mockSwitchCursor - 1, 0);
    // ctrl+c quits from the open list too: leaving the list open must not trap the user.
    if (k == "ctrl+c") {
      m.mock.mockSwitching = false;
      stopAll(m);
      return termui::Quit();
    }
    return {};
  }
  if (k == "n") {
    m.nav.view = kConnect;
    m.nav.connectBack = kMockRun;
    m.scr = {};
    return {};
  }
  if (k == "s") {
    confirmStopMock(m);
    return {};
  }
  if (k == "y" || k == "c") {
    if (m.mock.mockInfo) m.nav.notice = copyText(m, m.mock.mockInfo->WebSocketURL, "the stream URL");
    return {};
  }
  // Going back leaves the stream running, since neither mockInfo nor mockCancel is touched; ending
  // it is left to s, which asks first.
  if (k == "b" || k == "esc") {
    m.nav.view = kMockHub;
    m.mock.mockCursor = 0;
    return {};
  }
  if (k == "ctrl+c") {
    if (m.mock.mockCancel) m.mock.mockCancel();
    m.mock.mockCancel = nullptr;
    m.mock.mockStarting = false;
    stopAll(m);
    return termui::Quit();
  }
  // From here on the keys go through the Live control, so without one they are dropped.
  if (!live) return {};
  telemetry::MockControl& ctl = *m.mock.mockInfo->Live;
  if (k == " ") {
    if (ctl.Snapshot().Paused) {
      ctl.Resume();
    } else {
      ctl.Pause();
    }
    return {};
  }
  if (k == "p") {
    telemetry::MockSnapshot s = ctl.Snapshot();
    auto at = std::find(s.Scenarios.begin(), s.Scenarios.end(), s.Scenario);
    // Opens the list on the scenario now playing, or on the first row if the snapshot does not
    // list it.
    m.mock.mockSwitchCursor = at == s.Scenarios.end() ? 0 : static_cast<int>(at - s.Scenarios.begin());
    m.mock.mockSwitching = true;
    // The list opens at once with the names from the snapshot; the command only fetches the
    // descriptions, and only while none are loaded.
    if (m.mock.scenarios.empty()) return toCmd(loadScenarios(m.deps()));
    return {};
  }
  if (k == "r") {
    auto r = ctl.ToggleRecord();
    if (!r) {
      m.nav.notice = "Couldn't record: " + ui::Printable(r.error().Message());
    } else {
      // r->on is the state after the toggle, so the same key reports either the file being written
      // or the one just saved.
      m.nav.notice = (r->on ? "Recording to " : "Saved ") + r->path;
    }
    return {};
  }
  return {};
}

}  // namespace tui
