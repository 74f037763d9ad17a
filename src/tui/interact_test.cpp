/*
 * Tests the layer that sees keys before the views do: the inline question, the undo toast, the
 * help screen and the key overlay, then the config hub and the palette. A test sets the model's
 * fields directly where that is shorter, sends keys with Key or a message with Step, and reads the
 * fields or the drawn text. Time is never waited for: an expiry message is handed over by hand and
 * a deadline is moved into the past. Steps and cancel functions count their calls in local
 * variables, which shows what ran and how often.
 */
#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::Key;
using testing::Shows;
using testing::Step;
using testing::TestModel;

TEST(ConfirmBar, QuestionThenAnswers) {
  Model m = TestModel();
  // The step may be null because confirmBar reads only the texts.
  m.ix.confirm = inlineConfirm{"Stop the receiver? Senders get errors", "Stop", "Keep running", nullptr};
  // The chips carry a space on each side.
  EXPECT_EQ(termui::StripAnsi(confirmBar(m, 116)),
            "? Stop the receiver? Senders get errors     ⏎  Stop     esc  Keep running");
  // A narrow footer cuts the question, never below 12 columns.
  EXPECT_EQ(termui::StripAnsi(confirmBar(m, 20)), "? Stop the re…     ⏎  Stop     esc  Keep running");
}

// While the question is open, "u", ":" and "?" lose their usual meaning and a capital "Y" is no
// answer. The view and the overlay must be as before.
TEST(Confirm, OnlyLowerYOrEnterConfirmsAndCtrlCPasses) {
  Model m = TestModel();
  int ran = 0;
  auto step = std::make_shared<ModelStep>([&ran](Model x) -> std::pair<Model, Cmd> {
    ++ran;
    return {std::move(x), Cmd{}};
  });
  m.ix.confirm = inlineConfirm{"Leave?", "Leave", "Stay", step};
  for (const char* k : {"Y", "u", ":", "?"}) Key(m, k);
  EXPECT_TRUE(m.ix.confirm);
  EXPECT_EQ(m.ix.overlay, "");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_TRUE(static_cast<bool>(Key(m, "ctrl+c"))) << "ctrl+c still quits";
  // Asked again so that enter meets an open question whatever ctrl+c did to the first. The final
  // count of 1 also shows that none of the earlier keys ran the step.
  m.ix.confirm = inlineConfirm{"Leave?", "Leave", "Stay", step};
  Key(m, "enter");
  EXPECT_EQ(ran, 1);
}

TEST(UndoToast, SixSecondsAndTheNewestSurvives) {
  Model m = TestModel();
  // The first undo adds 1 and the second 10, so the sum tells which one ran: 10 means the second
  // alone, and it must still be 10 after the lapsed toast.
  int undone = 0;
  withUndo(m, "Stopped the receiver", [&undone](Model x) {
    ++undone;
    return std::pair<Model, Cmd>{std::move(x), Cmd{}};
  });
  // Read before the second withUndo raises the number, to send the first toast's expiry message
  // later.
  const int first = m.ix.toastSeq;
  withUndo(m, "Stopped the local platform", [&undone](Model x) {
    undone += 10;
    return std::pair<Model, Cmd>{std::move(x), Cmd{}};
  });
  Step(m, toastExpireMsg{first});
  ASSERT_TRUE(m.ix.toast) << "the first toast's timer leaves the second";
  EXPECT_TRUE(Shows(m, "✓ Stopped the local platform   u  undo"));
  Key(m, "u");
  EXPECT_EQ(undone, 10);
  EXPECT_FALSE(m.ix.toast);
  // A lapsed toast is inert: "u" goes on to the view (home's Update row).
  withUndo(m, "Stopped", [&undone](Model x) {
    ++undone;
    return std::pair<Model, Cmd>{std::move(x), Cmd{}};
  });
  // The toast stays in the model with its deadline passed, which is the state between the deadline
  // and the expiry message.
  m.ix.toast->until = Clock::now() - 1ms;
  Key(m, "u");
  EXPECT_EQ(undone, 10);
  EXPECT_EQ(m.nav.view, kUpdate);
}

TEST(StopQuestions, MockPromptAndUndoKeepsTheSwitchedScenario) {
  Model m = TestModel();
  // There is no mockInfo yet, so the question comes without a count of apps.
  EXPECT_EQ(stopMockPrompt(m), "Stop streaming?");
  int cancelled = 0;
  m.mock.mockCancel = [&] { ++cancelled; };
  // Differs from the "baseline" in lastMock, as if the scenario had been switched during the run.
  // Undo has to start "focus" and keep it as the last options.
  m.mock.mockScenario = "focus";
  m.ix.lastMock = MockStartOpts{"baseline", "whoop", true, "127.0.0.1", 8787, "", "50hz", 0, "", 0};
  confirmStopMock(m);
  Key(m, "y");
  EXPECT_EQ(cancelled, 1);
  ASSERT_TRUE(m.ix.toast);
  EXPECT_EQ(m.ix.toast->text, "Stopped the mock stream");
  // Compared with its value before the undo, so the check is that exactly one new run began.
  const std::uint64_t gen = m.mock.mockGen;
  Key(m, "u");
  EXPECT_EQ(m.mock.mockGen, gen + 1);
  EXPECT_EQ(m.nav.view, kMockRun);
  ASSERT_TRUE(m.ix.lastMock);
  EXPECT_EQ(m.ix.lastMock->Scenario, "focus");
}

// lastReceiver is left unset, so no undo can be offered: the receiver is still cancelled once and
// the hub shown, but a notice takes the place of the toast.
TEST(StopQuestions, ServiceWithoutLastOptionsOnlyNotes) {
  Model m = TestModel();
  m.nav.view = kReceiverRun;
  int cancelled = 0;
  m.hubs.recvCancel = [&] { ++cancelled; };
  m.run.receiverInfo = std::make_shared<const ReceiverInfo>();
  confirmStopService(m, false);
  EXPECT_EQ(m.ix.confirm->prompt, "Stop the receiver? Senders get errors");
  Key(m, "y");
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(m.nav.view, kReceiverHub);
  EXPECT_FALSE(m.ix.toast);
  EXPECT_EQ(m.nav.notice, "Stopped the receiver");
}

TEST(HelpScreen, GroupsTipAndNarrowWidths) {
  Model m = TestModel();
  Key(m, "?");
  ASSERT_EQ(m.nav.view, kHelp);
  // The group titles are expected in capitals though the table spells them "Home" or "Mock data";
  // the change is made when they are drawn.
  for (const char* t : {"● tessarin › Tools › Help", "Keyboard shortcuts", "HOME", "EVERYWHERE", "LISTS AND RESULTS",
                        "MOCK DATA", "Move between items and columns (hjkl works too)",
                        "TESSARIN_REDUCED_MOTION=1 turns animations off for one session.", "y  copy", "esc  back"})
    EXPECT_TRUE(Shows(m, t)) << t;
  Model small = TestModel({}, 120, 20);
  Key(small, "?");
  // The 28 lines match the help table: 4 titles, 18 key rows and 3 blank lines between groups,
  // then a blank, the motion tip and a blank. Adding a row to the table changes this number.
  EXPECT_TRUE(Shows(small, "1–14 of 28 ↓"));
  Model narrow = TestModel({}, 30, 40);
  Key(narrow, "?");
  // The text is 18 columns wide, so it survives a cut to 20 but would not survive the few columns
  // a width of 30 really leaves beside the chips.
  EXPECT_NE(termui::StripAnsi(viewHelp(narrow)).find("Move between items"), std::string::npos)
      << "at least 20 columns of description";
}

// The first "?" on home opens the help view and the second lays the overlay on it. The third
// closes the overlay alone, so the view is still kHelp.
TEST(KeyOverlay, OverTheHelpScreen) {
  Model m = TestModel();
  Key(m, "?");
  Key(m, "?");
  ASSERT_EQ(m.ix.overlay, "help");
  for (const char* t : {"Keys · Help", "What each key does here. Press esc or ? to go back.", "THIS SCREEN",
                        "EVERYWHERE", "go to any screen or action", "quit from anywhere, stopping what runs"})
    EXPECT_TRUE(Shows(m, t)) << t;
  Key(m, "j");
  EXPECT_EQ(m.ix.overlay, "help") << "other keys are swallowed";
  Key(m, "?");
  EXPECT_EQ(m.ix.overlay, "");
  EXPECT_EQ(m.nav.view, kHelp);
}

// Covers the text on the right that must be cut off, colour codes that must be stripped, and the
// two cases without a title. The last part takes a title from a header the program draws itself.
TEST(KeyOverlay, ScreenTitle) {
  EXPECT_EQ(screenTitle({"● tessarin › Tools › Config        app · dev@example.com"}), "Config");
  EXPECT_EQ(screenTitle({"\x1b[1m●\x1b[0m tessarin › Action"}), "Action");
  EXPECT_EQ(screenTitle({"● tessarin"}), "");
  EXPECT_EQ(screenTitle({}), "");
  Model m = TestModel();
  m.nav.view = kConnect;
  Key(m, "?");
  EXPECT_TRUE(Shows(m, "Keys · Connect an app"));
}

// The hub has two rows, so "3", "9" and "0" do nothing. Picking "2" moves the cursor to 1, where
// it still is after the action; "j" stops there, and only opening the hub again from home puts it
// back to 0.
TEST(ConfigHub, NumbersEnterAndBack) {
  Model m = TestModel();
  Key(m, "c");
  ASSERT_EQ(m.nav.view, kConfigHub);
  for (const char* t : {"● tessarin › Tools › Config", "Resolved CLI configuration",
                        "› 1 Show   Resolved configuration for this app project",
                        "2 Path   Location of the project config file", "enter  select", "esc  back"})
    EXPECT_TRUE(Shows(m, t)) << t;
  Key(m, "k");
  EXPECT_EQ(m.hubs.svcCursor, 0);
  for (const char* k : {"3", "9", "0"}) Key(m, k);
  EXPECT_EQ(m.nav.view, kConfigHub);
  Key(m, "2");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "Config path");
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kConfigHub);
  EXPECT_TRUE(Shows(m, "› 2 Path"));
  Key(m, "j");
  EXPECT_EQ(m.hubs.svcCursor, 1);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  Key(m, "c");
  EXPECT_EQ(m.hubs.svcCursor, 0) << "from home the hub starts on Show";
}

// A query at the start of the text scores 90 and one at the start of a later word 70. Scattered
// letters must come in order: the 4 for "gs" and the 2 for "itl" fit two points for each letter
// that starts a word. In "install" no "t" follows the "l", so "ilt" gives -1.
TEST(Palette, Scores) {
  EXPECT_EQ(fuzzyScore("doctor", "doc"), 90);
  EXPECT_EQ(fuzzyScore("stop mock stream", "mock"), 70);
  EXPECT_EQ(fuzzyScore("guard: status", "gs"), 4);
  EXPECT_EQ(fuzzyScore("tessarin guard status", "gs"), 4);
  EXPECT_EQ(fuzzyScore("install", "itl"), 2) << "only the first letter starts a word";
  EXPECT_EQ(fuzzyScore("install", "ilt"), -1);
  EXPECT_EQ(fuzzyScore("abc", "x"), -1);
  EXPECT_EQ(fuzzyScore("été", "ét"), 90);
}

TEST(Palette, OrderAndFallbacks) {
  Model m = TestModel();
  MockInfo info;
  // Having mockInfo set puts the live stream's row first.
  m.mock.mockInfo = std::make_shared<const MockInfo>(info);
  auto rows = paletteEntries(m);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].Key, "@mock-live");
  // Labels that begin with the query come before "Stop mock stream", where it starts a later word.
  auto matches = paletteMatches(rows, "mock");
  ASSERT_GE(matches.size(), 3u);
  EXPECT_EQ(matches[0].Label, "Mock stream");
  EXPECT_EQ(matches[1].Label, "Mock data");
  EXPECT_EQ(matches[2].Label, "Stop mock stream");
  EXPECT_EQ(paletteMatches(rows, "  ").size(), rows.size());
  // Three bytes that only the description holds still find the row, last.
  auto byDesc = paletteMatches(rows, "wearable");
  ASSERT_FALSE(byDesc.empty());
  EXPECT_EQ(byDesc.back().Key, "mock");
  EXPECT_TRUE(paletteMatches(rows, "qqzzxx").empty());
  for (const auto& r : rows) EXPECT_NE(r.Key, "quit");
}

TEST(Palette, Keys) {
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  Model m = TestModel();
  m.nav.view = kConfigHub;
  Key(m, ":");
  ASSERT_EQ(m.ix.overlay, "palette");
  EXPECT_TRUE(Shows(m, "● tessarin › Tools › Go to")) << "placed by the view underneath";
  EXPECT_TRUE(Shows(m, "› _install, mock, stop, sign in…"));
  // These keys are commands elsewhere, but the open palette takes them as text, all four in order.
  for (const char* k : {":", "?", "q", "u"}) Key(m, k);
  EXPECT_EQ(m.ix.query, ":?qu");
  for (int i = 0; i < 4; ++i) Key(m, "backspace");
  EXPECT_EQ(m.ix.query, "");
  for (const char* k : {"d", "o", "c", "t", "o", "r"}) Key(m, k);
  EXPECT_TRUE(Shows(m, "Diagnose environment, runtime, auth and ports"));
  Key(m, "ctrl+y");
  EXPECT_EQ(sys.copied, "tessarin doctor");
  EXPECT_EQ(m.nav.notice, "Copied the command");
  Key(m, "esc");
  EXPECT_EQ(m.ix.overlay, "");
  EXPECT_EQ(m.nav.view, kConfigHub) << "the view underneath is as it was";
  // Opening the palette again starts with an empty query; the "doctor" typed before is not kept.
  Key(m, ":");
  EXPECT_EQ(m.ix.query, "");
  for (const char* k : {"q", "q", "z", "z", "x", "x"}) Key(m, k);
  EXPECT_TRUE(Shows(m, "Nothing matches. Backspace to widen the search."));
  Key(m, "enter");
  EXPECT_EQ(m.ix.overlay, "palette") << "enter without a match does nothing";
  for (int i = 0; i < 6; ++i) Key(m, "backspace");
  for (const char* k : {"c", "o", "n", "f", "i", "g"}) Key(m, k);
  Key(m, "enter");
  EXPECT_EQ(m.ix.overlay, "");
  EXPECT_EQ(m.nav.view, kConfigHub);
  // The view was kConfigHub before enter, so the closed overlay and this cursor are what show that
  // the row was run.
  EXPECT_EQ(m.nav.cursor, 20);
  Key(m, ":");
  EXPECT_TRUE(static_cast<bool>(Key(m, "ctrl+c")));
}

}  // namespace
}  // namespace tui
