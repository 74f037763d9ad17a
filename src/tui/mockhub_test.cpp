/*
 * Drives the hub, the scenario picker and the live view by key presses and checks both the model's
 * fields and the text on the screen. Key sends a key, Step delivers a message that background work
 * would otherwise send, and Shows and Rows read the drawn screen. Loads and runs are answered by
 * hand in this way, so the states in between, such as loading or starting, can be checked first.
 * SteerableMock takes the place of a running stream; the test and the model hold the same object,
 * so a change to its snap appears at the next draw.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "termui/text.h"
#include "tui/form.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::Key;
using testing::Rows;
using testing::Shows;
using testing::Step;
using testing::TestModel;

// A live handle that follows the keys: pause, scenario switch and recording change
// what the next snapshot says.
struct SteerableMock final : telemetry::MockControl {
  void Pause() override { snap.Paused = true; }
  void Resume() override { snap.Paused = false; }
  // Accepts every rate and changes nothing; a test that needs another rate writes snap.Rate
  // itself.
  lib::Error SetRate(std::string_view) override { return {}; }
  lib::Error SetScenario(std::string_view name) override {
    // A name outside the snapshot's own list is refused and the running scenario stays as it was.
    if (std::find(snap.Scenarios.begin(), snap.Scenarios.end(), name) == snap.Scenarios.end())
      return lib::Err("There is no scenario called \"" + std::string(name) + "\".");
    snap.Scenario = std::string(name);
    return {};
  }
  // Returns a copy, so a snapshot already taken does not follow later key presses.
  telemetry::MockSnapshot Snapshot() override { return snap; }
  // An empty snap.Recording means off. The first call stores a path and reports it with on = true;
  // the second clears it and reports the same path with on = false, so that the caller can still
  // name the saved file.
  lib::Result<Recording> ToggleRecord() override {
    if (!record_ok) return lib::Fail(lib::Err("recording is not available for this run"));
    bool on = snap.Recording.empty();
    // The old path has to be read before the next line clears it.
    std::string path = on ? "tessarin-baseline-20261219-120000.ndjson" : snap.Recording;
    snap.Recording = on ? path : std::string();
    return Recording{path, on};
  }
  telemetry::MockSnapshot snap;
  // When false, ToggleRecord fails before it touches snap.
  bool record_ok = true;
};

// Removes the colour codes, so that expected lines can be written as plain text.
std::vector<std::string> plainLines(std::vector<std::string> lines) {
  for (auto& l : lines) l = termui::StripAnsi(l);
  return lines;
}

// Fills only the names and the points. Value, Min, Max, Baseline and Text keep their defaults
// until a test sets them.
telemetry::Series series(std::string key, std::string label, std::string unit, std::vector<double> points) {
  telemetry::Series s;
  s.Key = std::move(key);
  s.Label = std::move(label);
  s.Unit = std::move(unit);
  s.Points = std::move(points);
  return s;
}

// The last two entries differ on purpose: "sleep" has an empty description, shown as a dash in the
// list, and "workout" has one of three spaces, which the card treats as none.
std::vector<ScenarioInfo> fourScenarios() {
  return {{"baseline", "Normal day idle with minor variance"},
          {"focus_session", "Deep work"},
          {"sleep", ""},
          {"workout", "   "}};
}

// The scenario names are those of fourScenarios in the same order, so an index in the switch list
// means the same scenario in both.
std::shared_ptr<SteerableMock> liveMock() {
  auto h = std::make_shared<SteerableMock>();
  h->snap.Scenario = "baseline";
  h->snap.Vendor = "whoop";
  h->snap.Rate = "50hz";
  h->snap.Started = telemetry::Now() - 65s;
  h->snap.Scenarios = {"baseline", "focus_session", "sleep", "workout"};
  h->snap.Phase = "idle";
  return h;
}

// Starts directly in the live view with a stream running. The caller keeps its own pointer to the
// handle, and through it changes what the model draws. ListScenarios is supplied for the
// descriptions in the switch list.
Model streamingModel(std::shared_ptr<SteerableMock> h, int width = 120) {
  Deps d;
  d.ListScenarios = [] { return lib::Result<std::vector<ScenarioInfo>>(fourScenarios()); };
  Model m = TestModel(std::move(d), width);
  MockInfo info;
  info.Scenario = "baseline";
  info.Vendor = "whoop";
  info.WebSocketURL = "ws://127.0.0.1:8787/zxi";
  info.Live = std::move(h);
  m.mock.mockInfo = std::make_shared<const MockInfo>(info);
  m.nav.view = kMockRun;
  return m;
}

TEST(MockHub, StoppedVerbsAndShortcuts) {
  Model m = TestModel();
  m.acct.overview.Scenarios = 4;
  Key(m, "m");
  ASSERT_EQ(m.nav.view, kMockHub);
  EXPECT_TRUE(Shows(m, "○ stopped · 4 scenarios"));
  for (const char* t : {"Start streaming", "Record to a file", "Replay a recording", "Scenarios"})
    EXPECT_TRUE(Shows(m, t)) << t;
  Key(m, "o");
  EXPECT_EQ(m.nav.view, kMockHub) << "o is a shortcut only while streaming";
  m.acct.overview.Scenarios = 0;
  // The line break right after "stopped" is what proves that no count follows.
  EXPECT_TRUE(Shows(m, "○ stopped\n")) << "no count when the overview has none";
  // Replay goes straight to its form, while start and record pass through the picker first.
  Key(m, "p");
  EXPECT_EQ(m.nav.view, kForm);
  EXPECT_EQ(m.forms.formKind, "replay");
}

TEST(MockHub, StreamingStatusWithAndWithoutHandle) {
  Model m = TestModel();
  MockInfo info;
  info.Scenario = "sleep";
  info.WebSocketURL = "ws://127.0.0.1:9000/zxi";
  m.mock.mockInfo = std::make_shared<const MockInfo>(info);
  m.nav.view = kMockHub;
  EXPECT_TRUE(Shows(m, "● Streaming  sleep\n"));
  Key(m, "p");
  EXPECT_EQ(m.nav.view, kMockHub) << "replay is offered only when stopped";
  auto h = liveMock();
  h->snap.Paused = true;
  info.Live = h;
  // mockInfo holds a const copy, so a change to info reaches the model only through a new object.
  m.mock.mockInfo = std::make_shared<const MockInfo>(info);
  // info still says "sleep"; "baseline" comes from the snapshot, and ":9000" from the URL in info.
  // The uptime is left out of the expected text because it depends on the clock.
  EXPECT_TRUE(Shows(m, "● Paused  baseline · :9000 · "));
  EXPECT_TRUE(Shows(m, "Open live view"));
  Key(m, "o");
  EXPECT_EQ(m.nav.view, kMockRun);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kMockHub);
  // While streaming, "s" is the stop verb and opens a confirmation; in the stopped hub the same
  // key starts a stream.
  Key(m, "s");
  ASSERT_TRUE(m.ix.confirm);
}

TEST(ScenarioPicker, BrowseLoadDescribeAndBack) {
  Deps d;
  d.ListScenarios = [] { return lib::Result<std::vector<ScenarioInfo>>(fourScenarios()); };
  d.DescribeScenario = [](const std::string& name) {
    ActionResult r;
    r.Title = name;
    // Only this scenario gets a card marked OK, so the same stub serves both paths of
    // describeCard.
    r.OK = name == "focus_session";
    r.Body = "3 phases: settle, focus, break";
    return r;
  };
  Model m = TestModel(d);
  m.nav.view = kMockHub;
  Key(m, "l");
  ASSERT_EQ(m.nav.view, kScenarioPick);
  EXPECT_TRUE(Shows(m, "Loading scenarios…"));
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kScenarioPick) << "enter before the list loaded does nothing";
  // The list arrives only now, which is why the loading text and the ignored enter could be
  // checked above.
  Step(m, scenariosMsg{fourScenarios(), {}});
  EXPECT_TRUE(Shows(m, "Browse built-in scenarios"));
  EXPECT_FALSE(Shows(m, "continue"));
  EXPECT_TRUE(Shows(m, "sleep           —")) << "an empty description shows a dash";
  Key(m, "j");
  Key(m, "enter");
  ASSERT_EQ(m.nav.view, kAction);
  EXPECT_TRUE(Shows(m, "3 phases: settle, focus, break"));
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kScenarioPick);
  EXPECT_EQ(m.mock.mockCursor, 1) << "the cursor is kept";
  // A card the service does not mark OK gives way to the list's description.
  Key(m, "j");
  Key(m, "j");
  // Two steps down from cursor 1 reach 3, "workout". Its service card is not OK and its own
  // description is three spaces, so both fallbacks are used.
  Key(m, "enter");
  EXPECT_TRUE(Shows(m, "No description.")) << "white space only counts as none";
  Key(m, "esc");
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kMockHub);
  EXPECT_EQ(m.mock.mockCursor, 0);
  Key(m, "l");
  EXPECT_TRUE(Shows(m, "Loading scenarios…")) << "opening again reloads";
}

TEST(ScenarioPicker, ErrorsEmptyListAndStartMode) {
  Model m = TestModel();
  m.nav.view = kMockHub;
  Key(m, "s");
  ASSERT_EQ(m.nav.view, kScenarioPick);
  EXPECT_TRUE(Shows(m, "Choose scenario"));
  Step(m, scenariosMsg{{}, lib::Err("scenarios not available")});
  EXPECT_TRUE(Shows(m, "scenarios not available"));
  // No scenarios and no error is a finished load that found nothing, which must not look like
  // loading.
  Step(m, scenariosMsg{{}, {}});
  EXPECT_TRUE(Shows(m, "No scenarios found"));
  EXPECT_TRUE(Shows(m, "Check scenarios.dir in .tessarin/config.yaml"));
  Step(m, scenariosMsg{fourScenarios(), {}});
  // This is how keysLine draws "enter continue · ↑↓ move · esc back": two spaces between a key and
  // its word, four between the hints.
  EXPECT_TRUE(Shows(m, "enter  continue    ↑↓  move    esc  back"));
  // A name from the user's folder with a control character and a long name are cut
  // and cleaned on the screen only.
  std::vector<ScenarioInfo> odd{{"evil\x1b[2Jname", "x\ny"}, {std::string(80, 'a'), "long"}};
  Step(m, scenariosMsg{odd, {}});
  // Fails only if an escape character is left after the colour codes are stripped and "[2J" is
  // visible as well.
  EXPECT_FALSE(termui::StripAnsi(View(m)).find('\x1b') != std::string::npos && Shows(m, "[2J"));
  // The name of 80 letters is cut to 32 in the list, and no row may be wider than 120 cells.
  for (const auto& row : Rows(m)) EXPECT_LE(termui::Width(row), 120) << row;
  Step(m, scenariosMsg{fourScenarios(), {}});
  Key(m, "j");
  Key(m, "enter");
  ASSERT_EQ(m.nav.view, kForm);
  EXPECT_EQ(m.forms.formKind, "mock");
  EXPECT_EQ(m.mock.mockScenario, "focus_session");
  EXPECT_EQ(m.mock.mockCursor, 0);
}

TEST(MockRun, BeginShowsStartingAndReadyGoesLive) {
  Deps d;
  // Reports success without calling the ready callback, so the screen stays at starting until the
  // test sends mockReadyMsg.
  d.StartMock = [](Ctx, const MockStartOpts&, const std::function<void(const MockInfo&)>&) { return lib::Error{}; };
  Model m = TestModel(d);
  MockStartOpts o;
  o.Scenario = "sleep";
  beginMockRun(m, o);
  EXPECT_EQ(m.nav.view, kMockRun);
  EXPECT_TRUE(Shows(m, "Starting transports…"));
  EXPECT_TRUE(Shows(m, "s  stop"));
  // Kept from the first run, to play its late end after a second run has replaced it.
  const std::uint64_t gen = m.mock.mockGen;
  beginMockRun(m, o);
  EXPECT_EQ(m.mock.mockGen, gen + 1);
  MockInfo info;
  info.Scenario = "sleep";
  info.Vendor = "garmin";
  info.WebSocketURL = "ws://127.0.0.1:8787/zxi";
  Step(m, mockReadyMsg{info});
  EXPECT_TRUE(Shows(m, "● Streaming  sleep · garmin"));
  // A late end of the replaced run is dropped; the current one's clean end goes back.
  Step(m, mockDoneMsg{{}, gen});
  EXPECT_EQ(m.nav.view, kMockRun);
  Step(m, mockDoneMsg{{}, m.mock.mockGen});
  EXPECT_EQ(m.nav.view, kMockHub);
}

TEST(MockRun, SeriesBlockExample) {
  Model m = TestModel();
  telemetry::Series s = series("hr", "Heart rate", "bpm", {70, 72, 75});
  s.Value = 75;
  s.Min = 70;
  s.Max = 75;
  s.Baseline = 72;
  s.HasBaseline = true;
  auto lines = plainLines(seriesBlock(m, s, 46, true, nullptr));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "HEART RATE");
  // The value takes 10 cells, then come 32 spaces and 3 bars: the points sit at the right end of a
  // 35-cell chart, with the newest last.
  EXPECT_EQ(lines[1], "  75 bpm  " + std::string(32, ' ') + "▂▄▇");
  EXPECT_EQ(lines[2], "  70–75 · baseline 72");
  // No points: an ellipsis and an empty chart; one point: only the baseline part.
  telemetry::Series none = series("eda", "EDA", "µS", {});
  auto e = plainLines(seriesBlock(m, none, 30, true, nullptr));
  EXPECT_TRUE(e[1].starts_with("  … µS  ")) << e[1];
  EXPECT_EQ(e[2], "  ");
  // A single point has no range to show, so the third line has the baseline alone; the empty label
  // becomes a dash.
  telemetry::Series one = series("hr", "", "", {60});
  one.Value = 60;
  one.Baseline = 61;
  one.HasBaseline = true;
  auto o = plainLines(seriesBlock(m, one, 30, true, nullptr));
  EXPECT_EQ(o[0], "—");
  EXPECT_EQ(o[2], "  baseline 61");
  telemetry::Series motion = series("motion", "Motion", "", {0, 0});
  motion.Text = "still";
  // A series with Text shows that in place of a number.
  EXPECT_EQ(plainLines(seriesBlock(m, motion, 30, false, nullptr))[1].substr(0, 9), "  still  ");
  // With the fourth argument false the block loses its third line, the one for range and baseline.
  EXPECT_EQ(seriesBlock(m, motion, 30, false, nullptr).size(), 2u);
}

TEST(MockRun, CountersOneLineOrThree) {
  Model m = TestModel();
  telemetry::MockSnapshot s;
  s.Clients.WS = 1;
  s.Events = 12345;
  s.EventsPerSec = 50;
  s.Phase = "warmup";
  s.PhaseElapsed = 2min;
  s.PhaseTotal = 5min;
  s.Phases = 3;
  s.PhaseIndex = 1;
  // At 96 cells the three parts are stacked one to a line.
  EXPECT_EQ(termui::StripAnsi(mockCounters(m, 96, s)),
            "CLIENTS  1 connected (ws 1 · sse 0 · udp 0)\nEVENTS  12,345 50/s\nPHASE  warmup ━━━━━━━━━━━━━━━━ 1/3");
  // The parts are 43, 19 and 34 cells wide with two gaps of 5, which makes 106, so the single line
  // fills this width exactly.
  EXPECT_EQ(termui::StripAnsi(mockCounters(m, 106, s)),
            "CLIENTS  1 connected (ws 1 · sse 0 · udp 0)     EVENTS  12,345 50/s     PHASE  warmup ━━━━━━━━━━━━━━━━ 1/3");
  // A total of zero means a phase without an end: the position gives way to ∞. Paused replaces the
  // rate, and a blank phase name becomes a dash.
  s.PhaseTotal = 0ns;
  s.Paused = true;
  s.Phase = "  ";
  std::string c = termui::StripAnsi(mockCounters(m, 200, s));
  EXPECT_NE(c.find("EVENTS  12,345 paused"), std::string::npos);
  EXPECT_NE(c.find("PHASE  — ━━━━━━━━━━━━━━━━ ∞"), std::string::npos);
  s.PhaseTotal = 5min;
  s.Phases = 1;
  EXPECT_EQ(mockCounters(m, 200, s).find("1/"), std::string::npos) << "one phase shows no position";
}

TEST(MockRun, WideAndNarrowLayouts) {
  auto h = liveMock();
  const std::pair<const char*, const char*> sigs[] = {
      {"hr", "Pulse"}, {"hrv", "Vary"}, {"eda", "Skin"}, {"temp", "Warm"}, {"motion", "Move"}};
  // The labels differ from the keys, so a match on the screen can come only from the label, which
  // is drawn in capitals.
  for (auto [k, label] : sigs) h->snap.Signals.push_back(series(k, label, "", {}));
  Model m = streamingModel(h, 80);  // W = 76: two rows of blocks
  auto rows = Rows(m);
  // True only if both texts stand on the same row, which is how blocks side by side are told from
  // stacked ones.
  auto has = [&](const std::string& a, const std::string& b) {
    for (const auto& r : rows)
      if (r.find(a) != std::string::npos && r.find(b) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("PULSE", "VARY"));
  EXPECT_TRUE(has("SKIN", "MOVE"));
  m.nav.width = 79;  // W = 75: stacked
  rows = Rows(m);
  EXPECT_FALSE(has("PULSE", "VARY"));
  EXPECT_TRUE(Shows(m, "waiting for your app · connect to ws://127.0.0.1:8787/zxi"));
  EXPECT_TRUE(Shows(m, "● Streaming  baseline · whoop · 50 Hz"));
  // One client of any kind is enough to remove the waiting line; here it is an SSE client, with
  // the other counts at zero.
  h->snap.Clients.SSE = 1;
  EXPECT_FALSE(Shows(m, "waiting for your app"));
  // "50hz" was drawn as "50 Hz"; a rate that is only a word is put in capitals and still gets the
  // unit.
  h->snap.Rate = "fast";
  EXPECT_TRUE(Shows(m, "· FAST Hz"));
}

TEST(MockRun, KeysSteerTheStream) {
  testing::FakeSystem sys;
  // Lets the copy made by "y" succeed, and sys.copied then holds what was written.
  sys.clipboard_ok = true;
  auto h = liveMock();
  Model m = streamingModel(h);
  Key(m, " ");
  EXPECT_TRUE(h->snap.Paused);
  EXPECT_TRUE(Shows(m, "space  resume"));
  Key(m, " ");
  EXPECT_FALSE(h->snap.Paused);
  Key(m, "p");
  ASSERT_TRUE(m.mock.mockSwitching);
  Step(m, scenariosMsg{fourScenarios(), {}});  // the load "p" started
  EXPECT_TRUE(Shows(m, "SWITCH SCENARIO"));
  // The marker "current" comes from the snapshot's scenario, the description from the list just
  // loaded.
  EXPECT_TRUE(Shows(m, "current · Normal day idle with minor variance"));
  Key(m, "j");
  Key(m, "enter");
  EXPECT_FALSE(m.mock.mockSwitching);
  EXPECT_EQ(m.nav.notice, "Switched to focus_session");
  EXPECT_EQ(m.mock.mockScenario, "focus_session");
  Key(m, "p");
  // The snapshot now says focus_session, which is at index 1 in its list.
  EXPECT_EQ(m.mock.mockSwitchCursor, 1) << "the list opens on the running scenario";
  // The list is emptied while it is open, so enter has a cursor of 1 and nothing to pick.
  h->snap.Scenarios.clear();
  Key(m, "enter");
  EXPECT_FALSE(m.mock.mockSwitching) << "enter on an empty list only closes it";
  Key(m, "r");
  EXPECT_EQ(m.nav.notice, "Recording to tessarin-baseline-20261219-120000.ndjson");
  EXPECT_TRUE(Shows(m, "● Recording to tessarin-baseline-20261219-120000.ndjson"));
  // The second press ends the recording; the handle reports the same path with on = false, which
  // turns the notice into "Saved".
  Key(m, "r");
  EXPECT_EQ(m.nav.notice, "Saved tessarin-baseline-20261219-120000.ndjson");
  h->record_ok = false;
  Key(m, "r");
  EXPECT_EQ(m.nav.notice, "Couldn't record: recording is not available for this run");
  Key(m, "y");
  EXPECT_EQ(sys.copied, "ws://127.0.0.1:8787/zxi");
  EXPECT_EQ(m.nav.notice, "Copied the stream URL");
  Key(m, "n");
  EXPECT_EQ(m.nav.view, kConnect);
  // The connect screen has to remember the live view, or leaving it would not return to the
  // running stream.
  EXPECT_EQ(m.nav.connectBack, kMockRun);
}

TEST(MockRun, CtrlCQuitsFromTheSwitchListAndTheHub) {
  // Each view has its own key handler, so each gets a fresh model with a running stream.
  for (int view : {kMockHub, kScenarioPick, kMockRun}) {
    auto h = liveMock();
    Model m = streamingModel(h);
    m.nav.view = view;
    bool cancelled = false;
    // Stopping the stream calls this hook, which makes the stop visible without a real server.
    m.mock.mockCancel = [&cancelled] { cancelled = true; };
    // An open switch list handles keys itself, so ctrl+c is tested with it open.
    if (view == kMockRun) m.mock.mockSwitching = true;
    Cmd c = Key(m, "ctrl+c");
    // A non-empty command is what carries the quit; together with the cancelled flag it shows that
    // the stop happened while the key was handled.
    ASSERT_TRUE(static_cast<bool>(c)) << view;
    EXPECT_TRUE(cancelled) << "the stream is stopped before quitting, view " << view;
  }
}

}  // namespace
}  // namespace tui
