/*
 * Pins the download panel: the size and path texts first, then the layout of transferLines at two
 * widths, and last its place in the action view. Plain strips the escapes and Cells counts gauge
 * blocks, so the layout is checked by text and cell width without regard to styling. The panel
 * test grows one model step by step, so its later checks depend on the transfers added before
 * them.
 */
#include "tui/transfer.h"

#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"
#include "ui/textfmt.h"

namespace tui {
namespace {

TEST(Transfers, HumanSize) {
  struct Case {
    // The values sit on both sides of each unit limit, where rounding can print 1024 of the
    // smaller unit.
    std::int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1 KB"},          {1536, "2 KB"},
               {2560, "2 KB"},       {1048575, "1024 KB"},     {1048576, "1.00 MB"},    {1073741823, "1024.00 MB"},
               {1073741824, "1.0 GB"}, {-5, "-5 B"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(Transfers, ShortArtifact) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a/b", "a/b"},
               {"engine.dll", "engine.dll"},
               {"runtime/win-x64/lib/engine.dll", "runtime/…/engine.dll"},
               {"/x/y", "/…/y"},
               {"a/b/", "a/…/b"}};
  for (const auto& c : cases) EXPECT_EQ(shortArtifact(c.in), c.want) << c.in;
}

std::vector<std::string> Plain(const Model& m, int width, int rows) {
  std::vector<std::string> out;
  for (const auto& l : transferLines(m, width, rows)) out.push_back(termui::StripAnsi(l));
  return out;
}

// The gauge cells of a line.
int Cells(const std::string& s) {
  int n = 0;
  // Both blocks are three bytes in UTF-8 and start with 0xe2, as does the "…" of a shortened path.
  // Stepping by three passes over a whole character, and the comparison leaves the "…" uncounted.
  for (std::size_t i = 0; (i = s.find_first_of("\xe2", i)) != std::string::npos; i += 3)
    if (s.compare(i, 3, "█") == 0 || s.compare(i, 3, "░") == 0) ++n;
  return n;
}

TEST(Transfers, PanelWidthsAndRows) {
  Model m = testing::TestModel();
  // Nothing listed: the head line over an empty gauge and an empty line.
  auto lines = Plain(m, 120, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("0 B of 0 B  ·  0 of 0 files"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "");

  for (int i = 0; i < 5; ++i)
    m.act.transfers.push_back({"core", "runtime/linux/lib/part" + std::to_string(i) + ".so", 512, 1024});
  // Finished, so it counts in the head line but gets no row; the unsized one after it stays in
  // flight.
  m.act.transfers.push_back({"core", "done.bin", 2048, 2048});
  m.act.transfers.push_back({"core", "nosize.bin", 0, 0});
  // The gauge is the width less 44, held between 10 and 40, and a row's gauge is half of that. The
  // name gets width - gauge - 24: 50 - 10 - 24 = 16.
  struct Case {
    int width, gauge, row, name;
  } cases[] = {{50, 10, 5, 16}, {120, 40, 20, 56}};
  for (const auto& c : cases) {
    lines = Plain(m, c.width, 3);
    ASSERT_EQ(lines.size(), 2u + 3u + 1u) << c.width;
    EXPECT_EQ(Cells(lines[0]), c.gauge) << lines[0];
    EXPECT_EQ(Cells(lines[2]), c.row) << lines[2];
    // Done is 5 × 512 + 2048 = 4608 bytes, or 4.5 KB; the total is 5 × 1024 + 2048 = 7168, or 7
    // KB.
    EXPECT_NE(lines[0].find("4 KB of 7 KB  ·  1 of 7 files"), std::string::npos) << "4.5 KB rounds to even: " << lines[0];
    // A row: two spaces, the name padded to its column, two spaces, the gauge, two spaces, the sizes.
    const std::string& row = lines[2];
    EXPECT_EQ(row.substr(0, 2), "  ");
    // Measured in cells, since the blocks and the "…" take more bytes than columns.
    EXPECT_EQ(ui::Width(row), 2 + c.name + 2 + c.row + 2 + ui::Width("512 B / 1 KB")) << row;
    EXPECT_NE(row.find("512 B / 1 KB"), std::string::npos);
    EXPECT_EQ(lines.back(), "  + 3 more downloading") << "two more parts and the unsized one";
  }
  // Ten rows are allowed but six downloads are in flight, so the "more" line must not appear.
  lines = Plain(m, 120, 10);
  ASSERT_EQ(lines.size(), 2u + 6u) << "exactly the in-flight rows, no more line";
  EXPECT_NE(lines.back().find("nosize.bin"), std::string::npos);
  EXPECT_NE(lines.back().find("0 B / 0 B"), std::string::npos);
  EXPECT_EQ(lines.back().find("█"), std::string::npos) << "no byte yet: an empty gauge";
  // Total is still 0 and the gauge divides by at least 1, so a single byte reads as 1 of 1.
  m.act.transfers.back().Done = 1;
  lines = Plain(m, 120, 10);
  EXPECT_NE(lines.back().find(std::string("████████████████████")), std::string::npos) << "one byte fills it";
}

TEST(Transfers, ActionViewShowsThePanel) {
  Model m = testing::TestModel();
  m.nav.view = kAction;
  m.act.actionBusy = true;
  m.act.actionTitle = "Install · core";
  // One unfinished download must reach the screen through View itself, with its path shortened.
  m.act.transfers.push_back({"core", "runtime/win-x64/lib/engine.dll", 10, 100});
  EXPECT_TRUE(testing::Shows(m, "runtime/…/engine.dll"));
  EXPECT_TRUE(testing::Shows(m, "0 of 1 files"));
}

}  // namespace
}  // namespace tui
