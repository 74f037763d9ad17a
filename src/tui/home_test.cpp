#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Key;
using testing::Rows;
using testing::Shows;
using testing::TestModel;

// A menu cell as drawn without colour: label padded to the widest label (18), the
// badge right-aligned in 4 characters, the shortcut.
std::string Cell(const std::string& label, const std::string& badge, const std::string& key) {
  int chars = 0;
  for (unsigned char c : badge) chars += (c & 0xC0) != 0x80;
  return label + std::string(18 - label.size(), ' ') + " " + std::string(4 - chars, ' ') + badge + " " + key;
}

int RowOf(const std::vector<std::string>& rows, const std::string& text) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

TEST(Home, LayoutFollowsTheWidth) {
  struct Case {
    int width;
    bool headings_on_one_row, panel, description;
  };
  const Case cases[] = {
      {75, false, false, true},  // list
      {76, true, false, true},   // grid
      {120, true, false, true},  // grid, no room for the panel
      {121, true, true, false},  // grid with the panel, which holds the description
  };
  for (const Case& c : cases) {
    Model m = TestModel({}, c.width, 60);
    auto rows = Rows(m);
    int build = RowOf(rows, "BUILD"), tools = RowOf(rows, "TOOLS");
    EXPECT_EQ(build == tools, c.headings_on_one_row) << c.width;
    EXPECT_EQ(RowOf(rows, "ACCOUNT  ○ signed out") >= 0, c.panel) << c.width;
    // The focused row's description under the menu (the panel shows it otherwise).
    int desc = RowOf(rows, "Add the runtime and SDK packages");
    EXPECT_EQ(desc >= 0 && rows[static_cast<std::size_t>(desc)].find("│") == std::string::npos, c.description)
        << c.width;
  }
}

TEST(Home, LockupAndAccountLines) {
  Model m = TestModel();
  auto rows = Rows(m);
  EXPECT_EQ(rows[1], "  Tessarin  Developer CLI · 0.45.1 · Zentrix Interface");
  EXPECT_EQ(rows[2], "  ○ signed out");
  m.acct.status.SessionEnded = true;
  EXPECT_TRUE(Shows(m, "○ session expired · sign in again (a)"));
  m.acct.status.LoggedIn = true;
  m.acct.status.Email = "dev@example.com";
  m.acct.status.Plan = "Team";
  EXPECT_TRUE(Shows(m, "● dev@example.com · Team")) << "signed in wins over an ended session";
  EXPECT_TRUE(Shows(m, "Sign out")) << "the Account row turns into Sign out";
}

TEST(Home, NextLineNamesTheShortcutAndAReasonThatFits) {
  Model m = TestModel();
  m.acct.overview.Next = {"doctor", "Check the setup", "two problems found"};
  EXPECT_EQ(termui::StripAnsi(nextLine(m, 80)), "NEXT  › Check the setup  d  · two problems found");
  EXPECT_EQ(termui::StripAnsi(nextLine(m, 35)), "NEXT  › Check the setup  d") << "less than 10 columns free";
  m.acct.overview.Next = {"whoami", "Who am I", ""};
  EXPECT_EQ(termui::StripAnsi(nextLine(m, 80)), "NEXT  › Who am I");
}

TEST(Home, ColumnMovesKeepTheRow) {
  Model m = TestModel();
  m.nav.cursor = 27;  // the tenth item of the third column
  moveColumn(m, -1);
  EXPECT_EQ(m.nav.cursor, 17) << "held to the last row of the second column";
  m.nav.cursor = 2;
  moveColumn(m, -1);
  EXPECT_EQ(m.nav.cursor, 2);
  m.nav.cursor = 5;
  moveColumn(m, 1);
  EXPECT_EQ(m.nav.cursor, 14);
  moveColumn(m, 1);
  EXPECT_EQ(m.nav.cursor, 23);
  moveColumn(m, 1);
  EXPECT_EQ(m.nav.cursor, 23);
}

TEST(Home, KeysMoveAndJump) {
  Model m = TestModel();
  for (int i = 0; i < 27; ++i) Key(m, "k");
  for (int i = 0; i < 5; ++i) Key(m, "j");
  EXPECT_TRUE(Shows(m, "Stream mock wearable data to your app over WebSocket"));
  Key(m, "l");
  EXPECT_TRUE(Shows(m, "Projects in the active org"));
  for (int i = 0; i < 40; ++i) Key(m, "j");
  EXPECT_EQ(m.nav.cursor, 27);
  Key(m, "e");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.nav.cursor, 2);
}

TEST(Home, BadgesFromTheOverview) {
  Model m = TestModel({}, 120, 60);
  m.acct.overview.Project = "/work/app";
  m.acct.overview.Problems = 2;
  m.acct.overview.Packages = {{"runtime", "1.2.0", "error", "", 3}};
  m.acct.overview.MockBusy = true;
  auto rows = Rows(m);
  EXPECT_GE(RowOf(rows, Cell("Doctor", "✗ 2", "d")), 0);
  EXPECT_GE(RowOf(rows, Cell("Sync", "✗ 3", "s")), 0);
  EXPECT_GE(RowOf(rows, Cell("Install", "✗", "i")), 0);
  EXPECT_GE(RowOf(rows, Cell("Mock data", "●", "m")), 0);
  m.acct.overview.Problems = 0;
  EXPECT_GE(RowOf(Rows(m), Cell("Doctor", "✓", "d")), 0);
}

TEST(Home, PanelShowsRuntimeRows) {
  Model m = TestModel({}, 130, 60);
  m.acct.overview.Project = "/work/app";
  m.acct.overview.Lockfile = true;
  m.acct.overview.Scenarios = 6;
  m.acct.overview.Packages = {{"runtime", "v1.2.0", "ok", "", 0}, {"sdk-swift", "2.0.0", "warn", "", 0}};
  auto rows = Rows(m);
  EXPECT_GE(RowOf(rows, "RUNTIME  ✓ runtime v1.2.0"), 0);
  EXPECT_GE(RowOf(rows, "         ! sdk-swift v2.0.0"), 0);
  EXPECT_GE(RowOf(rows, "MOCK     ○ stopped · 6 scenarios"), 0);
  EXPECT_GE(RowOf(rows, "PROJECT  /work/app"), 0);
}

TEST(Home, LockupSizeNeedsArtRoomAndHeight) {
  Model m = TestModel({}, 120, 40);
  EXPECT_EQ(homeLockupSize(m), LockupSize::None) << "no renderer";
  m.look.brand = std::make_shared<brand::Renderer>(brand::DarkBackground, theme::Profile::TrueColor);
  EXPECT_EQ(homeLockupSize(m), LockupSize::Large);
  m.nav.height = 27;
  EXPECT_EQ(homeLockupSize(m), LockupSize::Small);
  m.nav.height = 24;
  EXPECT_EQ(homeLockupSize(m), LockupSize::Small) << "11 + 0 + 7 + 6";
  m.nav.height = 23;
  EXPECT_EQ(homeLockupSize(m), LockupSize::None);
  m.nav.height = 40;
  m.nav.width = cols(LockupSize::Small) + 3;
  EXPECT_EQ(homeLockupSize(m), LockupSize::None);
}

}  // namespace
}  // namespace tui
