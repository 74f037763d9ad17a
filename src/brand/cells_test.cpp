/*
 * Checks the path from raster to printed line: the glyph table, compositing, the choice of glyph
 * and colours, and the SGR text. Most encoder tests paint one 8 x 16 cell whose best glyph is
 * known beforehand, so the result can be compared exactly. Expected colours are whole numbers
 * after rounding.
 */
#include "brand/cells.h"

#include <cmath>

#include <gtest/gtest.h>

#include "lib/testutil.h"
#include "lib/text.h"

namespace brand {
namespace {

using theme::Profile;

// Each bool adds 0 or 1, so the result is the number of the 128 sub-pixels the glyph inks.
int OnCount(const Glyph& g) {
  int n = 0;
  for (const auto& row : g.mask)
    for (bool b : row) n += b;
  return n;
}

TEST(GlyphTable, HoldsTheBlockGlyphsInOrder) {
  const auto& t = GlyphTable();
  ASSERT_EQ(t.size(), 21u);
  const char32_t want[] = {U'▀', U'▌', U'▘', U'▝', U'▖', U'▗', U'▚', U'▁', U'▂', U'▃', U'▄',
                           U'▅', U'▆', U'▇', U'▏', U'▎', U'▍', U'▌', U'▋', U'▊', U'▉'};
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].r, want[i]) << i;
  // Coverage in sub-pixels: halves, quarters, the diagonal pair, then eighths.
  const int on[] = {64, 64, 32, 32, 32, 32, 64, 16, 32, 48, 64, 80, 96, 112, 16, 32, 48, 64, 80, 96, 112};
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(OnCount(t[i]), on[i]) << i;
  // Spot checks of where the ink is.
  EXPECT_TRUE(t[0].mask[7][5] && !t[0].mask[8][5]);        // ▀: top half
  // The diagonal pair needs ink in both opposite corners and none in a third, which tells it from
  // either half block.
  EXPECT_TRUE(t[6].mask[0][0] && t[6].mask[15][7] && !t[6].mask[0][7]);  // ▚
  EXPECT_TRUE(t[7].mask[15][0] && !t[7].mask[13][0]);      // ▁: bottom two rows
  EXPECT_TRUE(t[14].mask[9][0] && !t[14].mask[9][1]);      // ▏: first column
}

TEST(RasterOver, CompositesStraightAlpha) {
  Raster r = Raster::New(2, 1);
  // The pixel starts transparent, so the colour arrives undiluted and only the coverage is halved.
  r.Over(0, 0, RGB{200, 100, 0}, 0.5);
  EXPECT_DOUBLE_EQ(r.At(0, 0).a, 0.5);
  EXPECT_DOUBLE_EQ(r.At(0, 0).r, 200);
  // Half of blue over half of orange: a' = 0.5 + 0.25, colours weighted 0.25 : 0.5.
  r.Over(0, 0, RGB{0, 0, 255}, 0.5);
  EXPECT_DOUBLE_EQ(r.At(0, 0).a, 0.75);
  EXPECT_NEAR(r.At(0, 0).r, 200 * 0.25 / 0.75, 1e-9);
  EXPECT_NEAR(r.At(0, 0).b, 255 * 0.5 / 0.75, 1e-9);
  // Alpha above 1 counts as 1 and replaces the colour.
  r.Over(1, 0, RGB{1, 2, 3}, 7);
  EXPECT_DOUBLE_EQ(r.At(1, 0).a, 1);
  EXPECT_DOUBLE_EQ(r.At(1, 0).g, 2);
  // Outside the raster or without alpha nothing changes.
  r.Over(-1, 0, RGB{9, 9, 9}, 1);
  r.Over(2, 0, RGB{9, 9, 9}, 1);
  r.Over(0, 1, RGB{9, 9, 9}, 1);
  r.Over(1, 0, RGB{9, 9, 9}, 0);
  r.Over(1, 0, RGB{9, 9, 9}, -1);
  EXPECT_DOUBLE_EQ(r.At(1, 0).g, 2);
  // The ignored writes must not have grown the storage either.
  EXPECT_EQ(r.Pix.size(), 2u);
}

// The rectangle is half open: x1 and y1 are not painted. Coverage is 1, so a later fill replaces
// an earlier one where they overlap.
void Fill(Raster& r, int x0, int y0, int x1, int y1, RGB c) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) r.Over(x, y, c, 1);
}

TEST(Encode, TransparentCellsAreBlankAndPrintAsSpaces) {
  // 24 x 32 pixels make exactly 3 columns and 2 rows of cells.
  Raster r = Raster::New(24, 32);
  auto cells = Encode(r, DarkBackground, 3, 2);
  ASSERT_EQ(cells.size(), 2u);
  for (const auto& row : cells) {
    ASSERT_EQ(row.size(), 3u);
    for (const Cell& c : row) EXPECT_EQ(c, (Cell{U' ', {}, {}, false}));
  }
  for (const auto& line : Lines(cells, Profile::TrueColor)) EXPECT_EQ(line, "   ");
}

// The full block starts with error 0, and no glyph can get strictly below that, so the cell must
// stay solid.
TEST(Encode, AUniformCellIsTheSolidFullBlock) {
  Raster r = Raster::New(8, 16);
  Fill(r, 0, 0, 8, 16, RGB{10, 200, 30});
  auto cells = Encode(r, DarkBackground, 1, 1);
  EXPECT_EQ(cells[0][0], (Cell{U'█', {10, 200, 30}, {}, true}));
  EXPECT_EQ(lib::testing::Unkeyed(Lines(cells, Profile::TrueColor)[0]), "\x1b[38;2;10;200;30m█\x1b[0m");
}

TEST(Encode, TopAndBottomHalvesGiveTheUpperHalfBlock) {
  Raster r = Raster::New(8, 16);
  Fill(r, 0, 0, 8, 8, RGB{255, 0, 0});
  Fill(r, 0, 8, 8, 16, RGB{0, 0, 255});
  auto cells = Encode(r, DarkBackground, 1, 1);
  // The lower half block would fit just as well with the colours swapped. The table's order
  // decides for ▀, which makes red the foreground.
  EXPECT_EQ(cells[0][0], (Cell{U'▀', {255, 0, 0}, {0, 0, 255}, false}));
  EXPECT_EQ(lib::testing::Unkeyed(Lines(cells, Profile::TrueColor)[0]), "\x1b[38;2;255;0;0m\x1b[48;2;0;0;255m▀\x1b[0m");
}

TEST(Encode, PicksTheShapeThatFitsBest) {
  struct Case {
    const char* name;
    int x0, y0, x1, y1;  // the ink rectangle inside one cell
    char32_t want;
  };
  // Each rectangle matches the mask of its wanted glyph exactly; the bottom quarter is rows 12 to
  // 15, which is k = 2 of the lower eighths.
  const Case cases[] = {
      {"left half", 0, 0, 4, 16, U'▌'},
      {"top-left quarter", 0, 0, 4, 8, U'▘'},
      {"bottom-right quarter", 4, 8, 8, 16, U'▗'},
      {"bottom quarter", 0, 12, 8, 16, U'▂'},
      {"left quarter", 0, 0, 2, 16, U'▎'},
      {"seven eighths from the left", 0, 0, 7, 16, U'▉'},
  };
  for (const auto& c : cases) {
    Raster r = Raster::New(8, 16);
    // Black covers the whole cell first, so the test background shows nowhere and the two means
    // are pure white and pure black.
    Fill(r, 0, 0, 8, 16, RGB{0, 0, 0});
    Fill(r, c.x0, c.y0, c.x1, c.y1, RGB{255, 255, 255});
    Cell cell = Encode(r, DarkBackground, 1, 1)[0][0];
    EXPECT_EQ(cell.Glyph, c.want) << c.name;
    EXPECT_EQ(cell.Fg, (RGB{255, 255, 255})) << c.name;
    EXPECT_EQ(cell.Bg, (RGB{0, 0, 0})) << c.name;
  }
}

TEST(Encode, CompositesOverTheBackgroundAndTreatsOutsidePixelsAsTransparent) {
  // A raster of half a cell: the missing half is the background.
  Raster r = Raster::New(8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) r.Over(x, y, RGB{255, 255, 255}, 0.5);
  Cell c = Encode(r, RGB{0, 0, 0}, 1, 1)[0][0];
  EXPECT_EQ(c.Glyph, U'▀');
  // Half-covered white over black is 127.5, which rounds up to 128.
  EXPECT_EQ(c.Fg, (RGB{128, 128, 128}));
  EXPECT_EQ(c.Bg, (RGB{0, 0, 0}));
}

TEST(Encode, BlankOnlyBelowTwoHundredthsOfMeanCoverage) {
  // Coverage summing to exactly 0.02 * 128 = 2.56.
  const double rest = 2.56 - 2.0;
  const double below = std::nextafter(2.56, 0.0) - 2.0;  // one step under in the sum
  for (double last : {rest, below}) {
    Raster r = Raster::New(8, 16);
    // The pixels are written directly, not through Over, so that their coverage is exactly the
    // value under test.
    r.Pix[0].a = 1;
    r.Pix[1].a = 1;
    r.Pix[2].a = last;
    for (int i = 0; i < 3; ++i) r.Pix[i].r = 255;
    Cell c = Encode(r, RGB{0, 0, 0}, 1, 1)[0][0];
    EXPECT_EQ(c.Glyph != U' ', last == rest) << last;
  }
}

TEST(Lines, ResetsBetweenColouredCellsAndAfterTheLastOne) {
  Cell red{U'█', {255, 0, 0}, {}, true};
  Cell blue{U'▀', {0, 0, 255}, {1, 2, 3}, false};
  Cell blank{};
  // The rows cover a coloured cell before another coloured one, before a blank, and after a blank.
  // The leading blank must print no reset, as no colour is set yet.
  std::vector<std::vector<Cell>> cells = {{red, blue}, {red, blank}, {blank, red}};
  auto lines = Lines(cells, Profile::TrueColor);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lib::testing::Unkeyed(lines[0]), "\x1b[38;2;255;0;0m█\x1b[0m\x1b[38;2;0;0;255m\x1b[48;2;1;2;3m▀\x1b[0m");
  EXPECT_EQ(lib::testing::Unkeyed(lines[1]), "\x1b[38;2;255;0;0m█\x1b[0m ");
  EXPECT_EQ(lib::testing::Unkeyed(lines[2]), " \x1b[38;2;255;0;0m█\x1b[0m");
  // 256 colours use palette entries.
  EXPECT_EQ(lib::testing::Unkeyed(Lines({{red}}, Profile::ANSI256)[0]), "\x1b[38;5;196m█\x1b[0m");
}

TEST(Sse, SumsSquaredDistances) {
  CellSamples s{};
  // The first 64 samples are rows 0 to 7, just the area that ▀ inks.
  for (int i = 0; i < kCellSamples; ++i) s[i] = {i < 64 ? 10.0 : 20.0, 0, 0};
  const Glyph& top = GlyphTable()[0];
  EXPECT_DOUBLE_EQ(Sse(s, &top, {10, 0, 0}, {20, 0, 0}), 0);
  // Swapped colours: every sample is 10 away.
  EXPECT_DOUBLE_EQ(Sse(s, &top, {20, 0, 0}, {10, 0, 0}), 128 * 100);
  // Without a mask every sample compares with fg.
  EXPECT_DOUBLE_EQ(Sse(s, nullptr, {15, 0, 0}, {0, 0, 0}), 128 * 25);
}

}  // namespace
}  // namespace brand
