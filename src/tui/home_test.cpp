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

// The interface's own stream counts as running on home whatever port its form chose,
// also when the overview probed another one.
TEST(Home, PanelAndBadgeShowTheInterfacesOwnStream) {
  Model m = TestModel({}, 140, 60);
  m.acct.overview.Project = "/work/app";
  m.acct.overview.MockAddr = "127.0.0.1:9000";
  m.acct.overview.Scenarios = 4;
  auto badge = [](const Model& x) {
    auto rows = Rows(x);
    const int at = RowOf(rows, "Mock data");
    return at >= 0 && rows[static_cast<std::size_t>(at)].find("Mock data" + std::string(13, ' ') + "●") != std::string::npos;
  };
  EXPECT_GE(RowOf(Rows(m), "MOCK     ○ stopped · 4 scenarios"), 0);
  EXPECT_FALSE(badge(m));
  auto info = std::make_shared<MockInfo>();
  info->WebSocketURL = "ws://127.0.0.1:9100/zxi";
  m.mock.mockInfo = info;
  EXPECT_GE(RowOf(Rows(m), "MOCK     ● listening on 127.0.0.1:9100"), 0);
  EXPECT_TRUE(badge(m)) << "the menu marks the stream too";
  m.mock.mockInfo = nullptr;
  m.acct.overview.MockBusy = true;
  EXPECT_GE(RowOf(Rows(m), "MOCK     ● listening on 127.0.0.1:9000"), 0) << "something else on the project's port";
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
// With the brand art every title line is drawn beside the wordmark: the first-run line
// comes last and was the one pushed out of the large lockup.
TEST(Home, EveryTitleLineShowsBesideTheArt) {
  struct Case {
    int height;
    LockupSize size;
    bool title;  // the "Developer CLI" line (the small lockup leaves it out)
  } cases[] = {{40, LockupSize::Large, true}, {28, LockupSize::Large, true}, {27, LockupSize::Small, false},
               {24, LockupSize::Small, false}};
  for (const auto& c : cases) {
    Model m = TestModel({}, 120, c.height);
    m.look.brand = std::make_shared<brand::Renderer>(brand::DarkBackground, theme::Profile::TrueColor);
    m.acct.overview.Project = "/work/app";
    ASSERT_EQ(homeLockupSize(m), c.size) << c.height;
    const std::vector<std::string> lines = homeLockupText(m, c.size);
    ASSERT_LE(static_cast<int>(lines.size()), lockupTitleRoom(c.size)) << c.height;
    auto rows = Rows(m);
    EXPECT_GE(RowOf(rows, "GET STARTED"), 0) << c.height;
    EXPECT_GE(RowOf(rows, "○ signed out"), 0) << c.height;
    EXPECT_EQ(RowOf(rows, "Developer CLI · 0.45.1") >= 0, c.title) << c.height;
    EXPECT_LT(RowOf(rows, "○ signed out"), RowOf(rows, "GET STARTED")) << c.height;
  }
}

// The opening screen does not wait for its art: the lockup keeps its place with blank
// art until the drawing made off the loop is back, then shows it from the cache.
TEST(Home, TheOpeningArtIsDrawnOffTheLoopAndKeepsItsPlace) {
  for (int splash : {0, -1}) {  // the splash's ECG trace, the whole lockup
    Model drawn = TestModel({}, 120, 40);
    drawn.look.brand = std::make_shared<brand::Renderer>(brand::DarkBackground, theme::Profile::TrueColor);
    drawn.anim.splash = splash;
    const std::vector<std::string> art = Rows(drawn);

    Model m = TestModel({}, 120, 40);
    m.look.brand = std::make_shared<brand::Renderer>(brand::DarkBackground, theme::Profile::TrueColor);
    m.anim.splash = splash;
    m.look.artWait = true;
    const std::vector<std::string> waiting = Rows(m);
    EXPECT_EQ(m.look.brand->CacheSize(), 0u) << splash << ": nothing drawn on the loop";
    ASSERT_EQ(waiting.size(), art.size()) << splash;
    EXPECT_EQ(RowOf(waiting, "BUILD"), RowOf(art, "BUILD")) << splash;
    EXPECT_EQ(waiting.back(), art.back()) << splash;
    // The lockup's rows, above the menu, hold no block glyphs of the art.
    auto art_glyphs = [](const std::vector<std::string>& rows, int above) {
      int n = 0;
      for (int i = 0; i < above; ++i) {
        const std::string& r = rows[static_cast<std::size_t>(i)];
        for (std::size_t k = 0; k + 2 < r.size(); ++k)
          n += r[k] == '\xe2' && r[k + 1] == '\x96' && static_cast<unsigned char>(r[k + 2]) >= 0x80 &&
               static_cast<unsigned char>(r[k + 2]) <= 0x9f;
      }
      return n;
    };
    const int menu_row = RowOf(art, "BUILD");
    ASSERT_GT(menu_row, 0);
    EXPECT_GT(art_glyphs(art, menu_row), 0) << splash;
    EXPECT_EQ(art_glyphs(waiting, menu_row), 0) << splash;

    Job draw = artJob(m, homeLockupArt(m));
    ASSERT_TRUE(static_cast<bool>(draw)) << splash;
    const int gen = m.look.artGen;
    Msg done = draw();
    ASSERT_NE(done.As<artDrawnMsg>(), nullptr);
    EXPECT_EQ(done.As<artDrawnMsg>()->gen, gen);
    const std::size_t cached = m.look.brand->CacheSize();
    EXPECT_GT(cached, 0u) << splash;
    testing::Step(m, artDrawnMsg{gen - 1});
    EXPECT_TRUE(m.look.artWait) << splash << ": an earlier drawing does not end the wait";
    testing::Step(m, done);
    EXPECT_FALSE(m.look.artWait) << splash;
    EXPECT_EQ(Rows(m), art) << splash;
    EXPECT_EQ(m.look.brand->CacheSize(), cached) << splash << ": shown from the cache";
  }

  // The first size starts the drawing; the same size again does not.
  Model m = TestModel({}, 0, 0);
  m.look.brand = std::make_shared<brand::Renderer>(brand::DarkBackground, theme::Profile::TrueColor);
  m.look.artWait = true;
  EXPECT_TRUE(static_cast<bool>(testing::Step(m, termui::WindowSizeMsg{120, 40})));
  EXPECT_EQ(m.look.artGen, 1);
  EXPECT_FALSE(static_cast<bool>(testing::Step(m, termui::WindowSizeMsg{120, 40})));
  // An answer with the terminal's background draws again for the new renderer.
  EXPECT_TRUE(static_cast<bool>(testing::Step(m, termui::BackgroundColorMsg{"#1e1e2e"})));
  EXPECT_EQ(m.look.artGen, 2);
  // With no room for art there is nothing to wait for.
  Model small = TestModel({}, 60, 20);
  small.look.brand = std::make_shared<brand::Renderer>(brand::DarkBackground, theme::Profile::TrueColor);
  small.look.artWait = true;
  EXPECT_FALSE(static_cast<bool>(artJob(small, homeLockupArt(small))));
  EXPECT_FALSE(small.look.artWait);
  EXPECT_FALSE(static_cast<bool>(artJob(small, homeLockupArt(small)))) << "no wait, no drawing";
}

// The lockup is laid out from the wordmark's size in cells before its picture is
// decoded: the size must be the picture's.
TEST(Home, TheLockupsWordmarkSizeIsThePictures) {
  brand::Renderer r(brand::DarkBackground, theme::Profile::TrueColor);
  const LockupArt blank = drawLockupArt(r, LockupArtArgs{LockupSize::Large, 0, 1, 1, 0}, true);
  const LockupArt art = drawLockupArt(r, LockupArtArgs{LockupSize::Large, 0, 1, 1, 0}, false);
  ASSERT_EQ(blank.word.size(), art.word.size());
  EXPECT_EQ(static_cast<int>(art.word.size()), brand::WordSrc().h / 16);
  for (std::size_t i = 0; i < art.word.size(); ++i) {
    EXPECT_EQ(termui::Width(blank.word[i]), termui::Width(art.word[i])) << i;
    EXPECT_EQ(termui::Width(art.word[i]), brand::WordSrc().w / 8) << i;
  }
  EXPECT_EQ(cols(LockupSize::Small), brand::WordSrc().w / 8 + 17);
}

// The lockup's right column: the wordmark, then the titles; the gap between them only
// where the titles still fit below it.
TEST(Home, LockupKeepsEveryTitleWithinItsRows) {
  Model m = TestModel({}, 120, 40);
  m.look.brand = std::make_shared<brand::Renderer>(brand::DarkBackground, theme::Profile::TrueColor);
  for (LockupSize size : {LockupSize::Small, LockupSize::Large}) {
    const int rows = size == LockupSize::Large ? 10 : 7;
    for (int n = 1; n <= lockupTitleRoom(size); ++n) {
      std::vector<std::string> titles;
      for (int i = 0; i < n; ++i) titles.push_back("title-" + std::to_string(i));
      const std::string out = termui::StripAnsi(renderLockup(m, size, true, titles, 0, 1, 1, 0));
      std::vector<std::string> lines;
      for (auto l : termui::Lines(out)) lines.emplace_back(l);
      ASSERT_EQ(static_cast<int>(lines.size()), rows);
      for (int i = 0; i < n; ++i)
        EXPECT_GE(RowOf(lines, "title-" + std::to_string(i)), 0) << "size " << rows << ", " << n << " titles";
      if (n == lockupTitleRoom(size)) {
        EXPECT_NE(lines.back().find("title-" + std::to_string(n - 1)), std::string::npos)
            << "titles that fill the room end on the lockup's last row";
      }
    }
  }
}

}  // namespace tui
