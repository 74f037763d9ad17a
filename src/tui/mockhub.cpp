// The mock data area: the hub that starts, records, replays and browses, and the
// scenario picker that comes before the mock and record forms.
#include <algorithm>
#include <string>
#include <vector>

#include "tui/form.h"
#include "telemetry/telemetry.h"
#include "tui/model.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// Scenario names and descriptions can come from the user's own scenario files; they
// are shown cleaned of control characters and with the name cut, so one long entry
// cannot push the list off the screen.
constexpr int kPickNameMax = 32;

// A set mockInfo is what counts as a running stream in the hub. Its Live handle can still be null,
// so this being true does not allow a snapshot to be taken.
bool streaming(const Model& m) { return m.mock.mockInfo != nullptr; }

// The description card of browse mode: the service's card when it answers OK, else the
// list's own description.
ActionResult describeCard(const Model& m, const ScenarioInfo& s) {
  if (m.deps().DescribeScenario) {
    // The service is asked with the name as it was loaded, not the cleaned one, which may no
    // longer match a scenario.
    ActionResult r = m.deps().DescribeScenario(s.Name);
    if (r.OK) return r;
  }
  ActionResult r;
  r.Title = ui::Printable(s.Name);
  r.OK = true;
  std::string desc = ui::Printable(s.Description);
  // Emptiness is tested after cleaning, so a description of nothing but spaces also ends up as "No
  // description."
  r.Body = desc.empty() ? "No description." : desc;
  return r;
}

}  // namespace

// The mode is "start", "record" or "browse"; the picker tests for the first two and treats any
// other value as browsing.
Cmd openPicker(Model& m, const std::string& mode) {
  m.mock.mockPickMode = mode;
  m.nav.view = kScenarioPick;
  m.mock.mockCursor = 0;
  // List, error and loaded flag are reset together, because the screen reads that combination as
  // loading. A kept list could be picked from before the new one arrives, and a kept error would
  // be drawn in place of the spinner.
  m.mock.scenarios.clear();
  m.mock.scenariosErr.clear();
  m.mock.scenariosLoaded = false;
  return termui::Batch(toCmd(loadScenarios(m.deps())), m.look.spin.Tick());
}

// The one source of the hub's rows: the view draws them, hubKeysMock matches their shortcuts and
// activateMockHub picks by index. Both lists have four rows, so a cursor stays in range when the
// stream starts or ends, but the row under it may then be another verb.
std::vector<verbItem> mockHubItems(const Model& m) {
  if (streaming(m)) {
    return {{"live", "Open live view", "Watch the stream and steer it", "o"},
            {"stop", "Stop streaming", "End the stream; clients disconnect", "s"},
            {"record", "Record to a file", "Save a session to replay later", "r"},
            {"scenarios", "Scenarios", "See what each scenario simulates", "l"}};
  }
  return {{"start", "Start streaming", "Stream simulated data to your app", "s"},
          {"record", "Record to a file", "Save a session to replay later", "r"},
          {"replay", "Replay a recording", "Play back a recorded session", "p"},
          {"scenarios", "Scenarios", "See what each scenario simulates", "l"}};
}

std::string viewMockHubScreen(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  // The floor of 20 keeps the width positive when the window is very narrow or its width is still
  // 0.
  const int w = std::max(m.nav.width - 4, 20);
  std::string status;
  if (!m.mock.mockInfo) {
    status = p.Dot(ui::Level::None) + " " + p.Muted("stopped");
    if (m.acct.overview.Scenarios > 0) status += p.Muted(fmt::format(" · {} scenarios", m.acct.overview.Scenarios));
  } else if (!m.mock.mockInfo->Live) {
    // Without a live handle there is no snapshot to ask, so only the scenario recorded in mockInfo
    // is shown, with no pause state, port or uptime.
    status = p.Dot(ui::Level::OK) + " " + p.Strong("Streaming") + "  " + p.Muted(ui::Printable(m.mock.mockInfo->Scenario));
  } else {
    // One snapshot feeds the whole line, so its parts agree with each other. The scenario is taken
    // from it because a running stream can be switched away from the one in mockInfo.
    telemetry::MockSnapshot s = m.mock.mockInfo->Live->Snapshot();
    status = p.Dot(s.Paused ? ui::Level::Warn : ui::Level::OK) + " " + p.Strong(s.Paused ? "Paused" : "Streaming") +
             "  " +
             p.Muted(ui::Printable(s.Scenario) + " · " + portOf(m.mock.mockInfo->WebSocketURL) + " · " +
                     uptime(telemetry::Now() - s.Started));
  }
  std::vector<std::string> lines{pageHeader(m, "Mock data", ""), status, ""};
  for (auto& l : verbList(m, mockHubItems(m), m.mock.mockCursor, w)) lines.push_back(std::move(l));
  lines.emplace_back();
  lines.push_back(keysLine("↑↓ move · enter open · esc back"));
  return joinLines(lines);
}

std::string viewMockPickScreen(const Model& m) {
  const std::string& mode = m.mock.mockPickMode;
  std::string title = "Scenarios", sub = "Browse built-in scenarios";
  if (mode == "start") {
    title = "Choose scenario";
    sub = "Pick what the stream simulates. Options come next.";
  } else if (mode == "record") {
    title = "Choose scenario to record";
    sub = "Pick what to record. The file and duration come next.";
  }
  std::vector<std::string> lines{pageHeader(m, title, sub), ""};
  // Tested before the empty list, since a failed load leaves the list empty too and would
  // otherwise be reported as missing scenarios.
  if (!m.mock.scenariosErr.empty()) {
    ActionResult r;
    r.Title = "Scenarios";
    r.ErrText = m.mock.scenariosErr;
    lines.push_back(renderResultCard(m, r));
    return joinLines(lines);
  }
  if (m.mock.scenarios.empty()) {
    // The load answers an empty list only when it is loaded and really empty; until
    // then the list is cleared and the error empty, which reads as loading.
    if (!m.mock.scenariosLoaded) {
      lines.push_back(m.look.spin.View() + " Loading scenarios…");
      return joinLines(lines);
    }
    ActionResult r;
    r.Title = "Scenarios";
    r.ErrText = "No scenarios found";
    r.Body = "The built-in scenarios are missing. Check scenarios.dir in .tessarin/config.yaml, or reinstall tessarin.";
    lines.push_back(renderResultCard(m, r));
    return joinLines(lines);
  }
  std::vector<verbItem> items;
  for (const auto& s : m.mock.scenarios) {
    std::string name = ui::Truncate(ui::Printable(s.Name), kPickNameMax);
    // The key keeps the raw name; only the drawn text is cleaned and cut. Rows must stay one per
    // scenario and in the same order, because pickKeys uses the cursor as an index into
    // m.mock.scenarios.
    items.push_back({s.Name, name, s.Description.empty() ? "—" : ui::Printable(s.Description), ""});
  }
  for (auto& l : verbList(m, items, m.mock.mockCursor, std::max(m.nav.width - 4, 20))) lines.push_back(std::move(l));
  lines.emplace_back();
  lines.push_back(keysLine(mode == "start" || mode == "record" ? "enter continue · ↑↓ move · esc back" : "esc back"));
  return joinLines(lines);
}

// Chooses the screen by the same tests as handleMockKeys; the two have to agree, or keys would act
// on a screen that is not the one drawn.
std::string viewMock(const Model& m) {
  if (m.nav.view == kScenarioPick) return viewMockPickScreen(m);
  if (m.nav.view == kMockRun) return viewMockRunScreen(m);
  return viewMockHubScreen(m);
}

Cmd activateMockHub(Model& m) {
  std::vector<verbItem> items = mockHubItems(m);
  // The cursor is shared with the picker, whose list can be longer than the hub's four rows, so it
  // is checked before it is used as an index.
  if (m.mock.mockCursor < 0 || m.mock.mockCursor >= static_cast<int>(items.size())) return {};
  const std::string& key = items[static_cast<std::size_t>(m.mock.mockCursor)].Key;
  if (key == "live") {
    m.nav.view = kMockRun;
    return liveTick(m);
  }
  if (key == "stop") {
    // This only raises the question; the stream goes on until the user confirms.
    confirmStopMock(m);
    return {};
  }
  if (key == "start") return openPicker(m, "start");
  if (key == "record") return openPicker(m, "record");
  if (key == "scenarios") return openPicker(m, "browse");
  if (key == "replay") openReplayForm(m);
  return {};
}

namespace {

// The fixed keys are tested before the shortcuts in the rows, so a verb given "b", "j" or "k" as
// its shortcut could not be reached by it.
Cmd hubKeysMock(Model& m, const std::string& k) {
  std::vector<verbItem> items = mockHubItems(m);
  const int n = static_cast<int>(items.size());
  if (k == "b" || k == "esc") {
    // hubBack counts only if it was stored for this hub. Both fields then go back to home, so that
    // a later visit does not return to an old screen.
    m.nav.view = m.nav.hubBackFor == kMockHub ? m.nav.hubBack : kHome;
    m.nav.hubBack = kHome;
    m.nav.hubBackFor = kHome;
    return {};
  }
  if (k == "j" || k == "down") {
    m.mock.mockCursor = std::min(m.mock.mockCursor + 1, n - 1);
    return {};
  }
  if (k == "k" || k == "up") {
    m.mock.mockCursor = std::max(m.mock.mockCursor - 1, 0);
    return {};
  }
  if (k == " " || k == "enter") return activateMockHub(m);
  // The hub quits on ctrl+c like every other screen of this area, stopping the stream
  // first so its ports are free before the process ends.
  if (k == "ctrl+c") {
    stopAll(m);
    return termui::Quit();
  }
  for (int i = 0; i < n; ++i) {
    const std::string& sc = items[static_cast<std::size_t>(i)].Shortcut;
    if (!sc.empty() && sc == k) {
      // The cursor moves first because activateMockHub acts on the row under it: "p" in the
      // stopped hub sets it to 2, the replay row.
      m.mock.mockCursor = i;
      return activateMockHub(m);
    }
  }
  return {};
}

Cmd pickKeys(Model& m, const std::string& k) {
  const int n = static_cast<int>(m.mock.scenarios.size());
  if (k == " " || k == "enter") {
    if (n == 0 || m.mock.mockCursor < 0 || m.mock.mockCursor >= n) return {};
    const ScenarioInfo s = m.mock.scenarios[static_cast<std::size_t>(m.mock.mockCursor)];
    m.mock.mockScenario = s.Name;
    if (m.mock.mockPickMode == "start") {
      m.mock.mockCursor = 0;
      openMockForm(m);
    } else if (m.mock.mockPickMode == "record") {
      m.mock.mockCursor = 0;
      openRecordForm(m);
    } else {
      // Browsing leaves the cursor alone, so coming back from the card lands on the same scenario;
      // the two form branches set it to 0.
      m.act.actionResult = std::make_shared<const ActionResult>(describeCard(m, s));
      m.act.actionBack = kScenarioPick;
      m.act.actionBusy = false;
      m.nav.view = kAction;
    }
    return {};
  }
  if (k == "b" || k == "esc") {
    m.nav.view = kMockHub;
    m.mock.mockCursor = 0;
    return {};
  }
  if (k == "j" || k == "down") {
    // The outer max matters for an empty list: with n = 0 the inner min gives -1, which is raised
    // back to 0.
    m.mock.mockCursor = std::max(std::min(m.mock.mockCursor + 1, n - 1), 0);
    return {};
  }
  if (k == "k" || k == "up") {
    m.mock.mockCursor = std::max(m.mock.mockCursor - 1, 0);
    return {};
  }
  if (k == "ctrl+c") {
    stopAll(m);
    return termui::Quit();
  }
  return {};
}

}  // namespace

Cmd handleMockKeys(Model& m, const std::string& k) {
  if (m.nav.view == kScenarioPick) return pickKeys(m, k);
  if (m.nav.view == kMockRun) return handleMockRunKeys(m, k);
  return hubKeysMock(m, k);
}

}  // namespace tui
