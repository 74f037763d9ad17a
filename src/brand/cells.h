// A floating-point RGBA raster with "over" compositing, and the encoder that turns a
// raster into terminal cells: each cell a block glyph with a foreground and a background
// colour chosen by least squared error, printed with SGR colour sequences.
//
// Every cell covers 8 x 16 raster pixels (8 across, 16 down).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "brand/color.h"
#include "theme/style.h"

namespace brand {

inline constexpr int kCellW = 8;
inline constexpr int kCellH = 16;
inline constexpr int kCellSamples = kCellW * kCellH;

// One pixel: straight (not premultiplied) colour 0..255 and coverage 0..1.
struct Px {
  double r = 0, g = 0, b = 0, a = 0;
};

struct Raster {
  int W = 0;
  int H = 0;
  std::vector<Px> Pix;  // row order: (x, y) at y * W + x

  // A fully transparent raster of w x h pixels.
  static Raster New(int w, int h);

  // Composites colour c with coverage alpha onto pixel (x, y). Outside the raster, or
  // with alpha <= 0, nothing happens; alpha above 1 counts as 1.
  void Over(int x, int y, RGB c, double alpha);
  const Px& At(int x, int y) const { return Pix[static_cast<std::size_t>(y) * W + x]; }
};

struct Cell {
  char32_t Glyph = U' ';
  RGB Fg;
  RGB Bg;
  bool Solid = false;  // the full block in Fg alone, no background
  bool operator==(const Cell&) const = default;
};

// One glyph of the encoder's table: where the glyph takes the foreground colour.
struct Glyph {
  char32_t r = 0;
  std::array<std::array<bool, kCellW>, kCellH> mask{};  // [row][column]
};

// The 21 block glyphs the encoder tries, in order (the full block and the space are
// used directly). Built on first use.
const std::vector<Glyph>& GlyphTable();

// The 128 composited samples of one cell, row by row, each r, g, b.
using CellSamples = std::array<std::array<double, 3>, kCellSamples>;

// The squared error of a cell's samples against a two-colour candidate: samples under
// the mask compare with fg, the others with bg; without a mask every sample compares
// with fg. Colours are unrounded means.
double Sse(const CellSamples& samples, const Glyph* mask, const std::array<double, 3>& fg,
           const std::array<double, 3>& bg);

// The raster as rows x cols cells over the background bg.
std::vector<std::vector<Cell>> Encode(const Raster& raster, RGB bg, int cols, int rows);

// One string per cell row with SGR colours for the profile.
std::vector<std::string> Lines(const std::vector<std::vector<Cell>>& cells, theme::Profile profile);

}  // namespace brand
