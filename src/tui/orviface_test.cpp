/*
 * Checks the portrait from the stored picture to the printed rows, then each step alone on small
 * made-up pictures. The first two tests share the picture that loadOrviFace keeps, and build the
 * expected raster with the same crop and resize calls that the drawing uses. The others place
 * values on both sides of a threshold, so a limit moved by one shows up as a failure.
 */
#include "tui/orviface.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "termui/text.h"

namespace tui {
namespace {

// Keeps the empty piece after a final line feed, so a trailing one would count as a tenth row of
// the face.
std::vector<std::string> rowsOf(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    std::size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// The glyphs of one row (each a whole UTF-8 sequence).
std::vector<std::string> glyphsOf(const std::string& row) {
  // Cells must be counted by glyph, as a half block takes three bytes. Sequences of four bytes are
  // not handled; the face prints none.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < row.size();) {
    std::size_t n = (static_cast<unsigned char>(row[i]) & 0x80) == 0 ? 1 : (static_cast<unsigned char>(row[i]) & 0xE0) == 0xC0 ? 2 : 3;
    out.push_back(row.substr(i, n));
    i += n;
  }
  return out;
}

constexpr orviPx kWhite{255, 255, 255, 255};
// Its brightest channel is 206, so it is not backdrop, and its mean of 194 is too light to count
// as an eye.
constexpr orviPx kFace{190, 206, 188, 255};
// The colour solidifyEyeCells fills with, so an exact comparison finds its boxes.
constexpr orviPx kEye{10, 10, 10, 255};

Theme mono() { return NewTheme(true); }

TEST(OrviFace, TheStoredPictureGivesNineRowsWithSolidEyes) {
  const auto& [pic, err] = loadOrviFace();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->W, 254);
  EXPECT_EQ(pic->H, 231);
  // Equal addresses show that both calls return the same kept pair.
  EXPECT_EQ(&loadOrviFace(), &loadOrviFace()) << "decoded once";
  EXPECT_EQ(pic->at(0, 0), (orviPx{0, 0, 0, 0})) << "the backdrop is cleared from the border";

  orviPic r = prepareOrviRaster(cropOrviContent(*pic), 18, 18);
  std::set<std::pair<int, int>> eyes;
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 18; ++x)
      if (r.at(x, y) == kEye) eyes.insert({x, y});
  std::set<std::pair<int, int>> want;
  for (int y = 6; y <= 8; ++y)
    for (int x : {5, 6, 7, 11, 12, 13}) want.insert({x, y});
  EXPECT_EQ(eyes, want) << "two solid 3 x 3 eye boxes";

  const std::string face = renderOrviFace(0, mono());
  const auto rows = rowsOf(face);
  ASSERT_EQ(rows.size(), 9u);
  for (const std::string& row : rows) {
    auto g = glyphsOf(row);
    EXPECT_EQ(g.size(), 18u) << row;
    for (const std::string& c : g) EXPECT_TRUE(c == " " || c == "▀" || c == "▄" || c == "█") << row;
  }
  EXPECT_EQ(face.find('\x1b'), std::string::npos) << "no colour codes without colour";
  EXPECT_EQ(face.back() == '\n', false);
}

TEST(OrviFace, BlinkingPaintsClosedLids) {
  const auto& [pic, err] = loadOrviFace();
  ASSERT_TRUE(pic) << err.Message();
  orviPic open = prepareOrviRaster(cropOrviContent(*pic), 18, 18);
  orviPic shut = snapCloseEyesSmall(open);
  EXPECT_EQ(open.at(6, 6), kEye) << "the given raster is not changed";
  // Covers each 3 x 3 eye widened by one cell on every side; column 9 between them is not checked.
  for (int y = 5; y <= 9; ++y)
    for (int x : {4, 5, 6, 7, 8, 10, 11, 12, 13, 14}) {
      // Row 7 is the mean of rows 6 to 8. The line spans the eye's own columns, so the widened
      // edges 4, 8, 10 and 14 stay white.
      const bool line = y == 7 && x != 4 && x != 8 && x != 10 && x != 14;
      const orviPx want = line ? orviPx{15, 15, 15, 255} : kWhite;
      EXPECT_EQ(shut.at(x, y), want) << x << "," << y;
    }
  Theme colour = mono();
  colour.Color = true;
  EXPECT_EQ(renderOrviFace(0, colour), halfBlockGrid(open, colour));
  for (int blink : {1, 2}) EXPECT_EQ(renderOrviFace(blink, colour), halfBlockGrid(shut, colour)) << blink;
}

TEST(OrviFace, BackdropTest) {
  struct Case {
    orviPx p;
    bool backdrop;
  };
  // Pairs around the limits: alpha 39 and 40, a spread of 27 and 28, a brightest channel of 221
  // and 220.
  const Case cases[] = {
      {{0, 0, 0, 39}, true},        {{0, 0, 0, 40}, false},       {{236, 236, 236, 255}, true},
      {{236, 200, 200, 255}, false}, {{221, 221, 194, 255}, true}, {{221, 221, 193, 255}, false},
      {{220, 220, 220, 255}, false}, {{190, 206, 188, 255}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isOrviBackdrop(c.p[0], c.p[1], c.p[2], c.p[3]), c.backdrop)
        << int(c.p[0]) << " " << int(c.p[1]) << " " << int(c.p[2]) << " " << int(c.p[3]);
}

// A w x h picture of white with a face-coloured block.
orviPic picture(int w, int h, int bx0, int by0, int bx1, int by1) {
  // An end before its start, such as 0 to -1, paints no block and leaves plain white.
  orviPic p = orviPic::blank(w, h);
  for (auto& px : p.Pix) px = kWhite;
  for (int y = by0; y <= by1; ++y)
    for (int x = bx0; x <= bx1; ++x) p.at(x, y) = kFace;
  return p;
}

TEST(OrviFace, ClearingAndCroppingSyntheticPictures) {
  // The backdrop reaches the border: cleared up to the block, which the crop centres.
  orviPic open = clearOrviBackdrop(picture(60, 40, 20, 10, 29, 19));
  EXPECT_EQ(open.at(0, 0)[3], 0);
  EXPECT_EQ(open.at(25, 15), kFace);
  orviPic c = cropOrviContent(open);
  // Vertically the block's rows 10 to 19 are padded to 6..23, and the square starts at 14 - 9 = 5,
  // so the block lands on 5 there too.
  EXPECT_EQ(c.W, 18);  // 10 + 4 + 4
  EXPECT_EQ(c.H, 18);
  // The square starts at (16 + 33) / 2 - 9 = 15: the integer centring puts the block at 5.
  EXPECT_EQ(c.at(5, 5), kFace);
  EXPECT_EQ(c.at(4, 4)[3], 0);
  EXPECT_EQ(c.at(14, 14), kFace);
  EXPECT_EQ(c.at(15, 15)[3], 0);

  // A frame keeps the backdrop from the border: nothing is cleared, and the crop is
  // the whole picture (padding stays within it).
  orviPic framed = picture(30, 20, 0, 0, -1, -1);
  // With face colour on the whole border the fill finds no pixel to start from.
  for (int x = 0; x < 30; ++x) framed.at(x, 0) = framed.at(x, 19) = kFace;
  for (int y = 0; y < 20; ++y) framed.at(0, y) = framed.at(29, y) = kFace;
  orviPic kept = clearOrviBackdrop(framed);
  EXPECT_EQ(kept.Pix, framed.Pix);
  orviPic whole = cropOrviContent(kept);
  EXPECT_EQ(whole.W, 30);
  // The square would need 30 rows, but the picture has 20, so all of them are taken.
  EXPECT_EQ(whole.H, 20) << "narrower than the square: not square";
  orviPic r = resizeNearest(whole, 18, 18);
  EXPECT_EQ(r.W, 18);
  EXPECT_EQ(r.H, 18);
  EXPECT_EQ(r.at(0, 0), kFace);

  // No content at all: returned as it is.
  orviPic empty = orviPic::blank(5, 4);
  EXPECT_EQ(cropOrviContent(empty).W, 5);
  // Sizes of 0 give a blank raster, printed as spaces.
  EXPECT_EQ(resizeNearest(orviPic::blank(0, 3), 4, 2).Pix, orviPic::blank(4, 2).Pix);
  EXPECT_EQ(halfBlockGrid(resizeNearest(empty, 2, 4), mono()), "  \n  ");
}

TEST(OrviFace, EyesNeedTwoDarkCellsAndSplitOnTheMedian) {
  orviPic r = orviPic::blank(18, 18);
  for (auto& px : r.Pix) px = kFace;
  orviPic one = r;
  // Cell (6, 6) lies inside the searched area and is dark enough, so only the minimum of two cells
  // stops the painting.
  one.at(6, 6) = {40, 40, 40, 255};
  orviPic same = one;
  solidifyEyeCells(same);
  EXPECT_EQ(same.Pix, one.Pix) << "one dark cell changes nothing";

  // Two eyes of two cells each and one cell on the middle column.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{5, 6}, {6, 7}, {9, 8}, {12, 6}, {13, 7}})
    r.at(x, y) = {40, 40, 40, 255};
  // The median column is 9 and the gap 1, so (9, 8) is left out. The two diagonal cells of each
  // eye become a full 2 x 2 box.
  solidifyEyeCells(r);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{5, 6}, {6, 6}, {5, 7}, {6, 7}, {12, 6}, {13, 7}, {12, 7}, {13, 6}})
    EXPECT_EQ(r.at(x, y), kEye) << x << "," << y;
  EXPECT_EQ(r.at(9, 8), (orviPx{40, 40, 40, 255})) << "the middle cell belongs to neither eye";
  EXPECT_EQ(r.at(7, 6), kFace);
}

TEST(OrviFace, HalfBlockCells) {
  // Alpha 39 and 40 are the last clear value and the first visible one.
  const orviPx clear{0, 0, 0, 39}, ink{10, 20, 30, 40};
  struct Case {
    orviPx top, bottom;
    const char* plain;
    const char* coloured;
  };
  // Two visible pixels differ by theme: a full block without colour, but an upper half with
  // colour, where the background carries the lower pixel.
  const Case cases[] = {
      {clear, clear, " ", " "}, {clear, ink, "▄", "▄"}, {ink, clear, "▀", "▀"}, {ink, ink, "█", "▀"}};
  Theme colour = mono();
  colour.Color = true;
  for (const Case& c : cases) {
    EXPECT_EQ(halfBlockCell(c.top, c.bottom, mono()), c.plain);
    EXPECT_EQ(termui::StripAnsi(halfBlockCell(c.top, c.bottom, colour)), c.coloured);
  }
}

TEST(OrviFace, BadPicturesFailToDecode) {
  EXPECT_FALSE(decodeOrviFace("not base64!"));
  EXPECT_FALSE(decodeOrviFace("aGVsbG8gd29ybGQ="));  // "hello world": base64, but no PNG
  EXPECT_TRUE(decodeOrviFace(std::string(orviFacePicture()) + "\r\n  ")) << "blanks and line ends are ignored";
}

}  // namespace
}  // namespace tui
