/*
 * Pins the exact text of the shared formatters and row layouts, the order of fallbacks in
 * copyText, and the breadcrumbs and right-hand context of the screen frame. Layout rows are
 * compared after StripAnsi, so widths and wording count and styling does not. The copy test
 * replaces the system functions with a fake that records what it is given.
 */
#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using namespace std::chrono_literals;
using testing::TestModel;

// The values sit at the edges where a formatter changes its unit, digits or rounding.
TEST(Formatters, Values) {
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(-12345), "-12,345");
  // The one value whose magnitude cannot be held in the signed type.
  EXPECT_EQ(thousands(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(uptime(0s), "00:00");
  EXPECT_EQ(uptime(65s), "01:05");
  // Half a second rounds up, and the carry has to reach the minutes.
  EXPECT_EQ(uptime(59500ms), "01:00");
  EXPECT_EQ(uptime(3600s), "1h 00m");
  // 25 h and 61 s are 90061 s; the remainder of 61 s makes one minute and its last second is not
  // shown.
  EXPECT_EQ(uptime(25h + 61s), "25h 01m");
  EXPECT_EQ(num(72.4), "72");
  EXPECT_EQ(num(9.87), "9.9");
  EXPECT_EQ(num(-3.21), "-3.2");
  EXPECT_EQ(num(0.456), "0.46");
  EXPECT_EQ(durMS(1s), "1.0 s");
  EXPECT_EQ(durMS(1ms), "1 ms");
  // Milliseconds are cut, not rounded, so this stays below the switch to seconds.
  EXPECT_EQ(durMS(999900us), "999 ms");
  EXPECT_EQ(durMS(-5ms), "<1 ms");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1536), "1.5 KB");
  EXPECT_EQ(humanBytes(1 << 20), "1.0 MB");
  EXPECT_EQ(humanBytes(3221225472LL), "3.0 GB");
  EXPECT_EQ(humanBytes(-1), "-1 B");
}

TEST(Layout, SpaceBetweenAndSideBySide) {
  EXPECT_EQ(spaceBetween("ab", "cd", 7), "ab   cd");
  EXPECT_EQ(spaceBetween("ab", "cd", 5), "ab") << "one cell to spare drops the right text";
  // The third row has no right-hand cell, and its padding is trimmed away.
  EXPECT_EQ(sideBySide(4, 1, {{"a", "bb", "ccc"}, {"x", "y"}}), (std::vector<std::string>{"a    x", "bb   y", "ccc"}));
  // "abcd" is cut to the column width of 2, so the second block still starts in its own column.
  EXPECT_EQ(sideBySide(2, 1, {{"abcd"}, {"x"}}), (std::vector<std::string>{"ab x"}));
}

// The longest label has 16 columns and the longest description 33, which fits at width 76. The
// third item has no shortcut, hence its trailing spaces.
TEST(VerbList, ColumnsWithoutColour) {
  Model m = TestModel();
  std::vector<verbItem> items = {{"start", "Start streaming", "Stream simulated data to your app", "s"},
                                 {"record", "Record to a file", "Save a session to replay later", "r"},
                                 {"replay", "Replay a file", "Play a recording back", ""}};
  auto rows = verbList(m, items, 0, 76);
  EXPECT_EQ(termui::StripAnsi(rows[0]), "› Start streaming    Stream simulated data to your app  s");
  EXPECT_EQ(termui::StripAnsi(rows[1]), "  Record to a file   Save a session to replay later     r");
  EXPECT_EQ(termui::StripAnsi(rows[2]), "  Replay a file      Play a recording back" + std::string(15, ' '));
  rows = verbList(m, items, 0, 40);
  EXPECT_EQ(termui::StripAnsi(rows[0]), "› Start streaming    Stream simula…  s") << "the description column narrows with the width";
  // Cursor -1 selects nothing, so every row starts with the blank marker.
  for (const auto& r : verbList(m, items, -1, 76)) EXPECT_TRUE(termui::StripAnsi(r).starts_with("  "));
}

TEST(MenuLines, NumberedRows) {
  // Width 60 leaves the description 60 - 4 - 2 - 4 - 5 = 45 columns, enough for its 43.
  Model m = TestModel({}, 60, 30);
  std::vector<menuRow> rows = {{"Show", "Resolved configuration for this app project"}, {"Path", "Where"}};
  auto lines = menuLines(m, rows, 0, true);
  EXPECT_EQ(termui::StripAnsi(lines[0]), "› 1 Show   Resolved configuration for this app project");
  EXPECT_EQ(termui::StripAnsi(lines[1]), "  2 Path   Where");
  // Without numbers and at width 40 there are 27 columns left, so the text is cut and ends in an
  // ellipsis.
  lines = menuLines(TestModel({}, 40, 30), rows, 1, false);
  EXPECT_EQ(termui::StripAnsi(lines[0]), "  Show   Resolved configuration for…");
}

// Walks copyText down its fallbacks by failing one stage after another. It needs a build in which
// noSideEffects is false, since copyText otherwise returns before it calls the fake.
TEST(CopyText, FallsBackToTheTerminalAndNeverShowsASecret) {
  Model m = TestModel();
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  EXPECT_EQ(copyText(m, "abc", "the code"), "Copied the code");
  EXPECT_EQ(sys.copied, "abc");
  // Once the clipboard has worked, nothing may be written to the terminal.
  EXPECT_TRUE(sys.raw.empty());

  sys.clipboard_ok = false;
  EXPECT_EQ(copyText(m, "abc", "the code"), "Copied the code");
  EXPECT_EQ(sys.raw, "\x1b]52;c;YWJj\a");
  sys.raw.clear();
  sys.tmux = true;
  copyText(m, "abc", "x");
  // Inside tmux the sequence is wrapped for passthrough, with the inner escape character doubled.
  EXPECT_EQ(sys.raw, "\x1bPtmux;\x1b\x1b]52;c;YWJj\a\x1b\\");

  sys.raw_ok = false;
  EXPECT_EQ(copyText(m, "plain text", "x"), "Couldn't copy — plain text");
  // The key has 24 characters but shows 12 bullets, the most that mask gives.
  EXPECT_EQ(copyText(m, "sk-live-0123456789abcdef", "the key", true), "Couldn't copy — ••••••••••••");
  EXPECT_EQ(copyText(m, "pw", "the key", true), "Couldn't copy — ••");
}

// The expected results are built from the real HOME, so the test requires it to be set.
TEST(TildePath, UnderHomeOnly) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(tildePath(std::string(home)), "~");
  EXPECT_EQ(tildePath(std::string(home) + "/app/x"), "~/app/x");
  EXPECT_EQ(tildePath("/definitely/elsewhere"), "/definitely/elsewhere");
  EXPECT_EQ(tildePath("relative/path"), "relative/path");
}

// Changes the view and the fields around it on one model, so what an earlier step set stays in
// force until it is overwritten or cleared.
TEST(Chrome, CrumbsPlaceTheScreen) {
  Model m = TestModel();
  m.nav.view = kSectionHub;
  m.hubs.hubID = "guardhub";
  EXPECT_EQ(crumbsFor(m, "Guard"), (std::vector<std::string>{"Cloud", "Velmora", "Guard"}));
  m.nav.view = kAction;
  m.hubs.screenHub = "guardhub";
  EXPECT_EQ(crumbsFor(m, "Guard status"), (std::vector<std::string>{"Cloud", "Velmora", "Guard", "Guard status"}));
  // Cleared so that the hub of the previous case does not appear in the next trail.
  m.hubs.screenHub.clear();
  m.nav.view = kOrvi;
  EXPECT_EQ(crumbsFor(m, "Orvi"), (std::vector<std::string>{"Cloud", "Orvi"})) << "a menu row's title wins";
  m.nav.view = kForm;
  m.forms.formKind = "mock";
  m.forms.formBack = kMockHub;
  EXPECT_EQ(crumbsFor(m, "Start a stream"), (std::vector<std::string>{"Run locally", "Start a stream"}));
  m.nav.view = kSettings;
  EXPECT_EQ(crumbsFor(m, "Settings"), (std::vector<std::string>{"Tools", "Settings"}));
  // A title equal to its section name apart from case gives one crumb, not two.
  EXPECT_EQ(crumbsFor(m, "tools"), (std::vector<std::string>{"tools"}));
  m.nav.view = kHome;
  EXPECT_EQ(crumbsFor(m, "Something"), (std::vector<std::string>{"Something"}));
}

TEST(Chrome, RightContext) {
  Model m = TestModel();
  // With no project and no account the context is empty, without a stray separator.
  EXPECT_EQ(contextRight(m), "");
  m.acct.overview.Project = "/home/dev/app";
  m.acct.status.LoggedIn = true;
  m.acct.status.Email = "dev@example.com";
  // The project is shown by the last part of its path.
  EXPECT_EQ(contextRight(m), "app · dev@example.com");
}

}  // namespace
}  // namespace tui
