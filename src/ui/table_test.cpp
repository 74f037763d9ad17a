/*
 * Checks the two table layouts by their exact output lines, from the narrowing of column widths up
 * to tables placed in a document. Most tests draw with the plain painter, where a line's text
 * shows the layout directly; the colour tests turn the codes into tags to show which part is
 * painted how. Small tables with cells of known width are used, so the expected numbers can be
 * worked out by hand from two lead cells and two cells between columns.
 */
#include "ui/table.h"

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/blocks.h"
#include "ui/blocks_testutil.h"
#include "ui/textfmt.h"

namespace ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::TaggedLines;
using Lines = std::vector<std::string>;

class TableTest : public testutil::BlocksTest {};

// For an ASCII c one byte is one cell, so n is also the width. It must not be negative, as it is
// cast to an unsigned size.
std::string Cells(int n, char c) { return std::string(static_cast<size_t>(n), c); }

// The total is the column widths plus 2 lead cells and 2 per gap. Widths 30 and 8 make 42, so at
// 20 the first column gives up 22 and ends at 8. With a floor of 16 on the first, 30 and 20 make
// 54: both shrink to 16, then only the second goes on, down to 10.
TEST_F(TableTest, WidthsNarrowTheWidestColumnDownToItsFloor) {
  struct Case {
    std::string name;
    std::vector<Column> columns;
    // These exceed the one-letter titles, so the cells set the widths; only the "status" row tests
    // a title wider than its cell.
    std::vector<int> natural;  // cell widths of the one row
    int width;
    std::vector<int> want;
  } cases[] = {
      {"the wide column gives way first", {{"A"}, {"B"}}, {30, 8}, 20, {8, 8}},
      {"both shrink alternately, then only the one above its floor",
       {{.title = "A", .min = 16}, {"B"}}, {30, 20}, 30, {16, 10}},
      {"columns at their floors stay: the table is too wide", {{"A"}, {"B"}, {"C"}}, {10, 10, 10}, 10,
       {6, 6, 6}},
      {"naturally narrow columns are never touched", {{"A"}, {"B"}}, {3, 40}, 20, {3, 13}},
      {"no limit: natural widths", {{"A"}, {"B"}}, {30, 8}, 0, {30, 8}},
      {"a table that fits is left alone", {{"A"}, {"B"}}, {5, 5}, 14, {5, 5}},
      {"titles count, upper-cased", {{"status"}, {"B"}}, {2, 2}, 0, {6, 2}},
      {"a tie gives way on the left", {{"A"}, {"B"}}, {10, 10}, 23, {9, 10}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> row;
    for (int n : c.natural) row.push_back(Cells(n, 'x'));
    Table t{.columns = c.columns, .rows = {row}};
    EXPECT_EQ(t.Widths(c.width), c.want) << c.name;
  }
}

TEST_F(TableTest, TableLinesFitEveryCell) {
  // The fourth cell of the last row has no column and is neither measured nor drawn. In the row
  // with one cell the padding of the missing ones is trimmed off the end. The footer is cut to the
  // full 33 cells, as it has no lead.
  Table t{
      .title = "Keys",
      .count = "3",
      .columns = {{"Name"}, {.title = "Id", .mid = true}, {.title = "Uses", .right = true}},
      .rows = {{"primary", "key_0123456789abcdef", "12"},
               {"ci", "key_fedcba", "3"},
               {"short-row"},
               {"extra", "id", "1", "ignored"}},
      .footer = "Revoked keys are hidden; pass --all to show them.",
  };
  // Natural widths 9, 20 and 4 make 39 cells; at 33 the id column gives up 6.
  EXPECT_THAT(t.Lines(Plain(), 33), ElementsAre("Keys  3",
                                                "  NAME       ID              USES",
                                                "  primary    key_012…abcdef    12",
                                                "  ci         key_fedcba         3",
                                                "  short-row",
                                                "  extra      id                 1",
                                                "",
                                                "Revoked keys are hidden; pass --…"));
  // No limit: nothing is cut, the footer is whole.
  EXPECT_THAT(t.Lines(Plain(), 0), ElementsAre("Keys  3",
                                               "  NAME       ID                    USES",
                                               "  primary    key_0123456789abcdef    12",
                                               "  ci         key_fedcba               3",
                                               "  short-row",
                                               "  extra      id                       1",
                                               "",
                                               "Revoked keys are hidden; pass --all to show them."));
}

TEST_F(TableTest, TableEdges) {
  // A count without a title shows no title line; the header stays without rows.
  EXPECT_THAT(Table({.count = "0", .columns = {{"Name"}, {"Kind"}}}).Lines(Plain(), 40),
              ElementsAre("  NAME  KIND"));
  // A middle-cut column of 9 keeps the first four and the last four cells.
  Table mid{.columns = {{.title = "Id", .mid = true, .min = 9}}, .rows = {{"abcdefghijklmnopqrst"}}};
  // The natural total is 22, so at 11 the column would have to give up 11 cells and lands exactly
  // on its floor of 9.
  EXPECT_THAT(mid.Lines(Plain(), 11), ElementsAre("  ID", "  abcd…qrst"));
  // Wide characters are never split: a cut column may be a cell short, then padded.
  Table wide{.columns = {{"Name"}, {"N"}}, .rows = {{"日本語日本語日本語", "1"}}};
  // The name column gets 8 of its 18 cells. Three characters and "…" fill 7 and a fourth would
  // need 9, so one blank is added before the gap of two.
  EXPECT_THAT(wide.Lines(Plain(), 13), ElementsAre("  NAME      N", "  日本語…   1"));
}

TEST_F(TableTest, CellPainterGetsTheFittedText) {
  std::vector<std::tuple<int, int, std::string>> calls;
  Table t{.columns = {{"A"}, {.title = "B", .right = true}},
          .rows = {{"x", "1"}, {"yy", "22"}},
          .cell = [&](const Painter&, int row, int col, std::string_view text) {
            calls.emplace_back(row, col, std::string(text));
            return "[" + std::string(text) + "]";
          }};
  // The brackets are added after the widths are settled, so the header lines up with the
  // unbracketed texts.
  EXPECT_THAT(t.Lines(Plain(), 0), ElementsAre("  A    B", "  [x ]  [ 1]", "  [yy]  [22]"));
  // Two rows of two cells: the header does not go through the cell painter.
  EXPECT_EQ(calls.size(), 4u);
  // Calls come row by row and left to right, so index 1 is the second cell of the first row,
  // already padded on the left to the width of "22".
  EXPECT_EQ(calls[1], std::make_tuple(0, 1, std::string(" 1")));
}

TEST_F(TableTest, TableWithColour) {
  Table t{.title = "T", .count = "2", .columns = {{"Name"}, {"V"}}, .rows = {{"a", "1"}}, .footer = "f"};
  // The header is painted as one piece, while a cell is painted with its padding inside the tag
  // and the gaps between cells stay unpainted.
  EXPECT_THAT(TaggedLines(t.Lines(Colour(), 0)),
              ElementsAre("<strong+b>T</>  <faint>2</>", "  <faint>NAME  V</>", "  <text>a   </>  <text>1</>",
                          "", "<faint>f</>"));
}

TEST_F(TableTest, WrapTableLines) {
  WrapTable t{
      .columns = {{"Name"}, {.title = "Kind", .right = true}, {"Description"}},
      .rows = {{"mock", "cmd", "Stream mock wearable data to an app over WebSocket, SSE and UDP."},
               {"local"}},
      .footer = "2 commands",
  };
  // The fixed columns (5 and 4) fit their budget; the last column starts at cell 15
  // and wraps at 50 - 15 = 35. The right-aligned column is left-aligned here.
  EXPECT_THAT(t.Lines(Plain(), 50), ElementsAre("  NAME   KIND  DESCRIPTION",
                                                "  mock   cmd   Stream mock wearable data to an app",
                                                "               over WebSocket, SSE and UDP.",
                                                "  local",
                                                "",
                                                "2 commands"));
  // Without columns there is no wrapping column to take, so not even a header comes out.
  EXPECT_THAT(WrapTable{}.Lines(Plain(), 50), IsEmpty());
}

TEST_F(TableTest, WrapTableLeavesTheWrappingColumnAThird) {
  // One fixed column of 80 cells is narrowed to its budget minus the two lead cells;
  // the wrapping column starts after it and two spaces.
  struct Case {
    // At 100 a third is 33 and the budget 65; at 60 the minimum of 28 leaves 30; at 40 only 10
    // would be left, so the lower bound of 20 applies.
    int width;
    int fixed;  // budget - 2
    int start;  // cell where the last column starts
  } cases[] = {{100, 63, 67}, {60, 28, 32}, {40, 18, 22}};
  for (const Case& c : cases) {
    WrapTable t{.columns = {{"Name"}, {"About"}}, .rows = {{Cells(80, 'n'), "zz"}}};
    Lines got = t.Lines(Plain(), c.width);
    // One header and one row line: the short "zz" must not wrap, or the positions below would not
    // be those of a single line.
    ASSERT_EQ(got.size(), 2u);
    // The "…" takes the last cell of the narrowed column, hence one letter fewer than its width.
    EXPECT_EQ(got[1], "  " + Cells(c.fixed - 1, 'n') + "…  zz") << c.width;
    // find counts bytes while start counts cells, so the two extra bytes of "…" are taken off.
    EXPECT_EQ(static_cast<int>(got[1].find("zz")) - 2, c.start) << c.width;  // "…" is 3 bytes
  }
  // The wrap width never drops below 16.
  WrapTable narrow{.columns = {{"N"}, {"About"}}, .rows = {{"abcdefgh", "aaaa bbbb cccc dddd eeee"}}};
  // The last column starts at 12, which would leave 8 cells, so 16 is used: "aaaa bbbb cccc" takes
  // 14 and the next word would make 19.
  EXPECT_THAT(narrow.Lines(Plain(), 20), ElementsAre("  N         ABOUT", "  abcdefgh  aaaa bbbb cccc",
                                                     "            dddd eeee"));
}

TEST_F(TableTest, WrapTableOneColumnAndParagraphs) {
  WrapTable one{.columns = {{"Description"}},
                .rows = {{"one two three four five six seven eight nine ten eleven twelve"}}};
  // With no fixed column the text starts at cell 2 and wraps at 18, which "one two three four"
  // fills exactly.
  EXPECT_THAT(one.Lines(Plain(), 20), ElementsAre("  DESCRIPTION", "  one two three four", "  five six seven",
                                                  "  eight nine ten", "  eleven twelve"));
  WrapTable paras{.columns = {{"K"}, {"Text"}}, .rows = {{"a", "first paragraph\nsecond one"}}};
  // Without a limit only the line feed breaks the text, and the second line is indented by 2 + 1 +
  // 2 = 5 cells.
  EXPECT_THAT(paras.Lines(Plain(), 0), ElementsAre("  K  TEXT", "  a  first paragraph", "     second one"));
}

TEST_F(TableTest, WrapTableWithColourAndCellPainter) {
  WrapTable t{.columns = {{"A"}, {"B"}, {"C"}}, .rows = {{"x", "y", "z"}}};
  // By default the first fixed column is strong, the other is plain text and the wrapping one is
  // muted.
  EXPECT_THAT(TaggedLines(t.Lines(Colour(), 0)),
              ElementsAre("  <faint>A  B  C</>", "  <strong+b>x</>  <text>y</>  <muted>z</>"));
  // The cell painter covers the fixed columns only.
  t.cell = [](const Painter&, int, int col, std::string_view text) {
    // The column number in front shows which cells reached the painter; the z stays without one.
    return std::to_string(col) + std::string(text);
  };
  EXPECT_THAT(t.Lines(Plain(), 0), ElementsAre("  A  B  C", "  0x  1y  z"));
}

// Both kinds can be listed in one Doc, which puts an empty line between them.
TEST_F(TableTest, TablesAreDocumentBlocks) {
  Doc doc{Table{.columns = {{"A"}}, .rows = {{"1"}}}, WrapTable{.columns = {{"B"}}, .rows = {{"2"}}}};
  EXPECT_THAT(doc.Lines(Plain(), 0), ElementsAre("  A", "  1", "", "  B", "  2"));
}

}  // namespace
}  // namespace ui
