/*
 * Checks the small indicators against exact text: meters and their block, sparklines, one-line
 * gauges, the pick list and the split pane. Plain output shows columns and padding character by
 * character, while the colour tests turn styles into readable tags with TaggedLines to show which
 * piece carries which style. Many calls pass width 0, under which lines take their natural size; a
 * few pass a real width to force a narrow layout. The tests share constants and helpers but no
 * changing state, so their order does not matter.
 */
#include "ui/gauge.h"

#include <cmath>
#include <limits>
#include <string>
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
using testutil::Tagged;
using testutil::TaggedLines;
using Lines = std::vector<std::string>;

class GaugeTest : public testutil::BlocksTest {};

// Repeats a whole string rather than a char: a bar cell takes several bytes in UTF-8, and
// std::string(n, c) repeats single bytes.
std::string Rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// NaN makes ordered comparisons false, so a check such as x < lo does not catch it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A limit of 0 must not divide, and either flag overrides a limit that is set: 5 of 10 reads 0,
// not 50.
TEST_F(GaugeTest, PctAndPctText) {
  EXPECT_EQ(Meter({.used = 5, .limit = 0}).Pct(), 0);
  EXPECT_EQ(Meter({.used = 5, .limit = 10, .unlimited = true}).Pct(), 0);
  EXPECT_EQ(Meter({.used = 5, .limit = 10, .no_limit = true}).Pct(), 0);
  EXPECT_EQ(Meter({.used = 15, .limit = 10}).Pct(), 150);  // not capped

  // Halves round up, so 99.5 reads 100%. The negative rows fit adding 0.5 and cutting toward zero:
  // -3 becomes -2.5, then -2.
  struct Case {
    double pct;
    std::string want;
  } cases[] = {{0, "0%"}, {0.4, "<1%"}, {1, "1%"}, {41.7, "42%"}, {99.5, "100%"},
               {150, "150%"}, {-0.7, "0%"}, {-3, "-2%"}, {kNaN, "0%"}};
  for (const Case& c : cases) EXPECT_EQ(PctText(c.pct), c.want) << c.pct;
}

// With a limit the unit follows the limit, with no_limit it follows the used amount, and an
// unlimited meter shows none. Storage at 0.4 % rounds to no cell of 10, yet the block fills one.
// An empty line parts the groups, and the last group, with neither title nor meters, adds nothing.
TEST_F(GaugeTest, GaugesBlockAlignsEveryMeter) {
  Gauges g{
      .groups = {{"Usage",
                  {{.label = "Requests", .used = 800, .limit = 1000, .unit = "calls"},
                   {.label = "Storage", .used = 0.4, .limit = 100, .unit = "GB"},
                   {.label = "Seats", .used = 3, .unit = "seats", .unlimited = true},
                   {.label = "Events", .used = 1234, .unit = "events", .no_limit = true}}},
                 {"", {{.label = "Errors", .used = 150, .limit = 100}}},
                 {"", {}}},
      .bar_width = 10,
  };
  // Label column 8, used 12 ("1,234 events"), limit 11 ("1,000 calls").
  EXPECT_THAT(g.Lines(Plain(), 0),
              ElementsAre("USAGE",
                          "  Requests            800 / 1,000 calls  ████████░░   80%",
                          "  Storage             0.4 / 100 GB       █░░░░░░░░░   <1%",
                          "  Seats                 3 / unlimited",
                          "  Events     1,234 events",
                          "",
                          "  Errors              150 / 100          ██████████  150%"));
}

TEST_F(GaugeTest, GaugesBarWidthFollowsTheWidth) {
  // L + U + M = 40 at width 60 leaves a 4-cell bar: too small, so no bar at all.
  const std::string label(36, 'l');
  // The limit prints as "1 B", so the columns take 36 + 1 + 3 = 40; indent, gaps, slash and
  // percentage take 16 more, and 60 - 56 leaves 4.
  Gauges g{.groups = {{"", {{.label = label, .used = 5, .limit = 1e9}}}}};
  EXPECT_THAT(g.Lines(Plain(), 60), ElementsAre("  " + label + "   5 / 1 B   <1%"));
  // With room the default bar is 30 cells, or what is left of the width.
  Gauges small{.groups = {{"", {{.label = "a", .used = 1, .limit = 2}}}}};
  // Left to right: indent, label, gap, used, slash with its spaces, limit, gap, bar, gap,
  // percentage; 49 in all.
  EXPECT_EQ(Width(small.Lines(Plain(), 0)[0]), 2 + 1 + 3 + 1 + 3 + 1 + 2 + 30 + 2 + 4);
  // Everything but the bar takes 19 columns, so at width 40 the bar shrinks from 30 to 21 cells.
  EXPECT_EQ(Width(small.Lines(Plain(), 40)[0]), 40);
  EXPECT_THAT(Gauges{}.Lines(Plain(), 40), IsEmpty());
}

// Of 8 cells, 50 % fills 4, 80 % gives 6.4 and fills 6, and 95 % gives 7.6 and fills all 8, which
// leaves no faint part. C lies exactly on the err threshold. Padding of the amounts sits inside
// their styles, as the blank before D's 5 shows.
TEST_F(GaugeTest, GaugesPaintByLevel) {
  Gauges g{.groups = {{"", {{.label = "A", .used = 50, .limit = 100},
                            {.label = "B", .used = 80, .limit = 100},
                            {.label = "C", .used = 95, .limit = 100},
                            {.label = "D", .used = 5, .limit = 0}}}},
           .bar_width = 8};
  EXPECT_THAT(TaggedLines(g.Lines(Colour(), 0)),
              ElementsAre("  <muted>A</>   <strong+b>50</><faint> / </><text>100</>  "
                          "<accent>████</><faint>░░░░</>  <accent> 50%</>",
                          "  <muted>B</>   <strong+b>80</><faint> / </><text>100</>  "
                          "<warn>██████</><faint>░░</>  <warn> 80%</>",
                          "  <muted>C</>   <strong+b>95</><faint> / </><text>100</>  "
                          "<err>████████</>  <err> 95%</>",
                          // No limit: an empty bar and the percentage in faint.
                          "  <muted>D</>   <strong+b> 5</><faint> / </><text>0  </>  "
                          "<faint>░░░░░░░░</>  <faint>  0%</>"));
}

TEST_F(GaugeTest, AMissingOrInfiniteAmountDoesNotBreakTheBar) {
  Gauges g{.groups = {{"", {{.label = "n", .used = kNaN, .limit = 10}, {.label = "i", .used = kInf, .limit = 10}}}},
           .bar_width = 8};
  Lines got = g.Lines(Plain(), 0);
  ASSERT_EQ(got.size(), 2u);
  // The percentage is right-aligned in 4 columns after a gap of 2, hence four blanks before "0%".
  EXPECT_NE(got[0].find(Rep("░", 8) + "    0%"), std::string::npos) << got[0];
  // An infinite share stops at the bar's 8 cells; the percentage beside it is not checked.
  EXPECT_NE(got[1].find(Rep("█", 8)), std::string::npos) << got[1];
}

// A value's share of the range times 7, rounded, picks one of eight levels. Between 1 and 3 the
// value 2 gives 0.5 · 7 = 3.5, rounded to 4, which counted from 0 is ▅. Infinities clamp to the
// ends.
TEST_F(GaugeTest, Sparkline) {
  struct Case {
    std::string name;
    std::vector<double> values;
    int width;
    double lo, hi;
    std::string want;
  } cases[] = {
      {"right-aligned", {1, 2, 3}, 5, 1, 3, "  ▁▅█"},
      {"an empty range reads the middle", {1, 2, 3}, 3, 2, 2, "▅▅▅"},
      {"the last values win", {0, 1, 2, 3, 4, 5, 6, 7}, 4, 0, 7, "▅▆▇█"},
      {"out of range is clamped", {-5, 50, kInf, -kInf}, 4, 0, 10, "▁██▁"},
      {"not a number reads the middle", {kNaN, 0}, 2, 0, 1, "▅▁"},
      {"no values", {}, 3, 0, 1, "   "},
      {"no width", {1}, 0, 0, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sparkline(c.values, c.width, c.lo, c.hi), c.want) << c.name;
}

TEST_F(GaugeTest, SparkRange) {
  // The middle is 10.5 and a span of 10 reaches 5 to each side. In the next case the values
  // already span 4, more than 2, so they stay. Without values there is no middle and min_span has
  // no effect.
  EXPECT_EQ(SparkRange({10, 11}, 10), std::make_pair(5.5, 15.5));
  EXPECT_EQ(SparkRange({1, 5, 3}, 2), std::make_pair(1.0, 5.0));
  EXPECT_EQ(SparkRange({4}, 0), std::make_pair(4.0, 4.0));
  EXPECT_EQ(SparkRange({}, 10), std::make_pair(0.0, 0.0));
}

// The filled count is n · used / limit, rounded and held within 0 to n: 8 · 1 / 16 = 0.5 gives 1,
// and 10 of 5 fills all 4.
TEST_F(GaugeTest, Gauge) {
  struct Case {
    int n;
    double used, limit;
    int filled;  // -1: both texts empty
  } cases[] = {
      {20, 4, 1000, 0},  // 0.4 %: unlike the block, no filled cell
      {10, 5, 10, 5},    {4, 10, 5, 4},  {8, 1, 16, 1},  // half a cell rounds up
      {4, -1, 4, 0},     {4, kNaN, 4, 0}, {5, 1, 0, -1},  {0, 1, 1, -1},
  };
  for (const Case& c : cases) {
    auto [full, empty] = Gauge(c.n, c.used, c.limit);
    if (c.filled < 0) {
      EXPECT_EQ(full, "");
      EXPECT_EQ(empty, "");
    } else {
      EXPECT_EQ(full, Rep("█", c.filled)) << c.n << " " << c.used;
      EXPECT_EQ(empty, Rep("░", c.n - c.filled)) << c.n << " " << c.used;
    }
  }
}

// The last row has one cell of three to cover short rows, and the cursor row has an ordinary row
// on each side.
PickList Sample() {
  return PickList{.columns = {{"Name"}, {.title = "Id", .mid = true}, {.title = "Size", .right = true}},
                  .rows = {{"alpha", "id-1", "10"}, {"beta", "id-2222", "2"}, {"gamma"}},
                  .cursor = 1};
}

TEST_F(GaugeTest, PickListMarksTheCursorRow) {
  PickList pl = Sample();
  EXPECT_THAT(pl.Lines(Plain(), 0), ElementsAre("  NAME   ID       SIZE",
                                                "  alpha  id-1       10",
                                                "› beta   id-2222     2",
                                                "  gamma"));
  // The marker takes 2, the columns 5 + 7 + 4 and the two gaps 4.
  EXPECT_EQ(pl.WidthNeeded(), 22);
  EXPECT_EQ(Width(pl.Lines(Plain(), 0)[1]), pl.WidthNeeded());

  // In colour the blanks of the short row's absent cells stay, because they lie inside styles;
  // plain output drops them.
  EXPECT_THAT(TaggedLines(pl.Lines(Colour(), 0)),
              ElementsAre("  <faint>NAME   ID       SIZE</>",
                          "  <text>alpha</>  <muted>id-1   </>  <muted>  10</>",
                          "<accent>›</> <strong+b>beta </>  <text>id-2222</>  <text>   2</>",
                          "  <text>gamma</>  <muted>       </>  <muted>    </>"));

  // The rows are 0 to 2, so these are the nearest cursors outside on either side.
  for (int cursor : {-1, 3}) {
    pl.cursor = cursor;
    for (const std::string& line : pl.Lines(Plain(), 0)) EXPECT_EQ(line.rfind("›", 0), std::string::npos);
  }
}

TEST_F(GaugeTest, PickListCellPainterSkipsTheCursorRow) {
  PickList pl = Sample();
  // The painter gets text already padded to its column, even for cells the row lacks, and row
  // numbers that leave out the header.
  pl.cell = [](const Painter&, int row, int col, std::string_view text) {
    return std::to_string(row) + std::to_string(col) + std::string(text);
  };
  EXPECT_THAT(pl.Lines(Plain(), 0), ElementsAre("  NAME   ID       SIZE",
                                                "  00alpha  01id-1     02  10",
                                                "› beta   id-2222     2",
                                                "  20gamma  21         22"));
  // Narrowed to its floors, a column cuts in the middle.
  pl.cell = nullptr;
  pl.rows[1][1] = "identifier-0123456789";
  // Shown whole, the row needs 36 columns. At 24 the other parts keep 15 and Id gets 9: four
  // characters, the ellipsis and four more.
  EXPECT_EQ(pl.Lines(Plain(), 24)[2], "› beta   iden…6789     2");
}

TEST_F(GaugeTest, SplitPane) {
  // A blank precedes the separator and two follow it; where the right side has run out, the
  // trailing blanks go.
  EXPECT_THAT(SplitPane({"a", "bb", "ccc"}, {"x"}, 4, Plain()),
              ElementsAre("a    │  x", "bb   │", "ccc  │"));
  EXPECT_THAT(SplitPane({}, {"r1", "r2"}, 2, Plain()), ElementsAre("   │  r1", "   │  r2"));
  EXPECT_THAT(SplitPane({}, {}, 2, Plain()), IsEmpty());
  // Painted left lines are padded by their display width.
  Painter c = Colour();
  // Style codes have no width: "ab" counts as 2, so 2 blanks of padding and the gap of 1 follow,
  // outside its style.
  EXPECT_THAT(TaggedLines(SplitPane({c.Strong("ab")}, {"r"}, 4, c)),
              ElementsAre("<strong+b>ab</>   <faint>│</>  r"));
}

TEST_F(GaugeTest, GaugesIsADocumentBlock) {
  Doc doc{Gauges{.groups = {{"Plan", {{.label = "a", .used = 1, .no_limit = true}}}}}, Hint{"h"}};
  EXPECT_THAT(doc.Lines(Plain(), 0), ElementsAre("PLAN", "  a   1", "", "h"));
}

}  // namespace
}  // namespace ui
