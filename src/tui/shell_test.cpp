/*
 * Checks the frame around a page: how a rendered page is split into header, body and key line, how
 * many rows the scroll window gets, and what the rule and footer keep as width shrinks. It also
 * covers the tray's service names, the cut to terminal size and the text taken by a screen copy.
 * Tests that need a model build their own with TestModel and set its fields directly, so they
 * share no state and run in any order. Styled output goes through StripAnsi before it is compared.
 */
#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::TestModel;

TEST(PageShell, SplitsHeaderBodyAndKeys) {
  // Two key lines show that the later one replaces the earlier. The outer blanks of "  two  y " go
  // while the inner double space stays, and the blank lines at the end add nothing to the body.
  SplitPage a = splitView(std::string(kHeadMarker) + "\nbody\n" + std::string(kKeysMarker) + " one  x\n" +
                          std::string(kKeysMarker) + "  two  y \n\n  \n");
  EXPECT_TRUE(a.header.empty());
  EXPECT_EQ(a.body, std::vector<std::string>{"body"});
  EXPECT_EQ(a.keys, "two  y") << "the last key line wins";
  // Without markers all text is body, and an empty line between two texts must survive.
  SplitPage b = splitView("no markers\n\ninside\n");
  EXPECT_TRUE(b.header.empty());
  EXPECT_EQ(b.body, (std::vector<std::string>{"no markers", "", "inside"}));
  EXPECT_TRUE(b.keys.empty());
}

TEST(PageShell, WindowLeavesRoomForHeaderPadAndFooter) {
  // A two-line page header: 24 rows leave 19, 25 also 19 (the top pad takes the
  // extra row), 26 leave 20; a tiny terminal still gets one row.
  const std::pair<int, int> cases[] = {{24, 19}, {25, 19}, {26, 20}, {3, 1}};
  for (auto [height, window] : cases) {
    Model m = TestModel({}, 80, height);
    m.nav.view = kMockHub;  // a page with a header and no subtitle
    Layout l = layout(m);
    // The window sizes in the table hold only for a two-line header, so a different header stops
    // the test here.
    ASSERT_EQ(l.page.header.size(), 2u);
    EXPECT_EQ(l.window, window) << height;
  }
}

TEST(PageShell, RuleShowsWhereTheWindowIs) {
  Model m = TestModel({}, 80, 24);
  // 100 lines in an 18-row window give a largest offset of 100 - 18 = 82. The label counts from
  // one: offset 5 reads 6–23, and an arrow appears only on a side that has more lines.
  auto rule = [&](int offset) { return termui::StripAnsi(footerRule(m, 40, offset, 82, 18, 100)); };
  EXPECT_TRUE(rule(0).ends_with(" 1–18 of 100 ↓ ─")) << rule(0);
  EXPECT_TRUE(rule(82).ends_with(" ↑ 83–100 of 100 ─")) << rule(82);
  EXPECT_TRUE(rule(5).ends_with(" ↑ 6–23 of 100 ↓ ─"));
  EXPECT_EQ(termui::Width(rule(5)), 40);
  // Ten lines fit in 18 rows and five cells hold no label, so the bare rule is drawn.
  std::string plain = termui::StripAnsi(footerRule(m, 5, 0, 0, 18, 10));
  EXPECT_EQ(plain, "─────");
}

TEST(PageShell, KeysDropFromTheRightAndEscGoesLast) {
  std::vector<ui::Key> keys = {{"y", "copy"}, {"esc", "go back home"}, {"r", "rerun"}};
  auto fit = [&](int w) {
    std::string out;
    for (const auto& k : fitKeys(keys, w)) out += k.key + ":" + k.label + " ";
    return out;
  };
  EXPECT_EQ(fit(100), "y:copy esc:go back home r:rerun ");
  // "rerun" goes first because it is rightmost, then "copy". Esc outlives both wherever it stands,
  // and shortens its label to "back" before it goes too.
  EXPECT_EQ(fit(30), "y:copy esc:go back home ");
  EXPECT_EQ(fit(18), "esc:go back home ");
  EXPECT_EQ(fit(10), "esc:back ");
  EXPECT_EQ(fit(4), "");
}

TEST(PageShell, FooterDropsPartsByRank) {
  Model m = TestModel();
  m.nav.notice = "Copied this screen";
  m.upd.updateNotice = std::make_shared<const UpdateNotice>(UpdateNotice{"0.45.1", "0.46.0", true});
  auto line = [&](int w) { return termui::StripAnsi(footerLine(m, w, "q  quit")); };
  EXPECT_TRUE(line(116).ends_with("✓ Copied this screen  ·  ↑ 0.46.0 available (u)  ·  tessarin 0.45.1")) << line(116);
  // Narrower: the update hint takes its short form first, then the version goes.
  EXPECT_TRUE(line(60).ends_with("✓ Copied this screen  ·  ↑ 0.46.0 (u)")) << line(60);
  EXPECT_TRUE(line(34).ends_with("✓ Copied this screen")) << line(34);
  // On the action view the hint loses its "(u)" even at full width.
  m.nav.view = kAction;
  EXPECT_TRUE(line(116).find("↑ 0.46.0 available  ·") != std::string::npos) << line(116);
}

TEST(PageShell, FooterNamesTheRunningServicesInOrder) {
  Model m = TestModel();
  // Set in reverse on purpose: the expected order is fixed by trayServices. Mock and receiver may
  // show the same port.
  m.run.receiverInfo = std::make_shared<const ReceiverInfo>(ReceiverInfo{"http://0.0.0.0:8787/export", "", "", "", false, nullptr});
  m.run.localInfo = std::make_shared<const LocalInfo>(LocalInfo{"127.0.0.1:8083", "", "", "", "", nullptr});
  MockInfo mi;
  mi.WebSocketURL = "ws://127.0.0.1:8787/zxi";
  m.mock.mockInfo = std::make_shared<const MockInfo>(mi);
  EXPECT_EQ(trayServices(m), (std::vector<std::string>{"mock :8787", "local :8083", "receiver :8787"}));
  // The colons inside the brackets of an IPv6 host must not be taken for the port's.
  EXPECT_EQ(portOf("[::1]:9000"), ":9000");
  EXPECT_EQ(portOf("nohost"), "");
  MockInfo noPort;
  // The colon of "ws:" is no port either, so the service is listed by name alone.
  noPort.WebSocketURL = "ws://localhost/zxi";
  m.mock.mockInfo = std::make_shared<const MockInfo>(noPort);
  EXPECT_EQ(trayServices(m).front(), "mock");
}

TEST(PageShell, ScreenIsCutToHeightAndWidth) {
  Model m = TestModel({}, 200, 30);
  std::vector<std::string> rows = testing::Rows(m);
  EXPECT_EQ(rows.size(), 30u);
  // The terminal has 200 columns, yet rows end by 130: the page has a width limit of its own.
  for (const auto& r : rows) EXPECT_LE(termui::Width(r), 130) << r;
  EXPECT_EQ(rows[0], "") << "a terminal taller than 24 rows gets an empty first row";
}

TEST(PageShell, CopyTextDropsIndentEscapesAndTrailingSpace) {
  Model m = TestModel();
  m.nav.view = kAction;
  ActionResult r;
  ui::Static lines;
  // The shared indent of four goes, so "two" keeps the two spaces it has beyond "one". The blanks
  // after the reset sequence must go as well.
  lines.lines = {"    \x1b[1mone\x1b[0m   ", "      two", ""};
  r.Doc = ui::Doc{lines};
  m.act.actionResult = std::make_shared<const ActionResult>(r);
  EXPECT_EQ(screenText(m), "one\n  two\n");
}

}  // namespace
}  // namespace tui
