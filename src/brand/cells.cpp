/*
 * Turns a floating-point raster of pixels into coloured terminal text. Pixels are first laid down
 * with Over; Encode then flattens each cell's block of pixels onto the background and keeps the
 * glyph and colour pair with the least squared error, and Lines prints the chosen cells with SGR
 * sequences. Encode and Sse share one sample layout, row by row, and the glyph table is built once
 * and read by every Encode call that has cells to fill.
 */
#include "brand/cells.h"

#include "lib/style_key.h"
#include "lib/text.h"

namespace brand {

Raster Raster::New(int w, int h) {
  Raster r;
  // Negative sizes become 0, so the pixel count below cannot wrap to a huge value.
  r.W = w > 0 ? w : 0;
  r.H = h > 0 ? h : 0;
  r.Pix.assign(static_cast<std::size_t>(r.W) * r.H, Px{});
  return r;
}

void Raster::Over(int x, int y, RGB c, double alpha) {
  if (alpha <= 0 || x < 0 || y < 0 || x >= W || y >= H) return;
  if (alpha > 1) alpha = 1;
  Px& d = Pix[static_cast<std::size_t>(y) * W + x];
  // The old pixel keeps the share w of the result, and dividing by the new coverage keeps the
  // stored colour straight. On an empty pixel w is 0, so the colour becomes c itself whatever
  // alpha is.
  const double w = (1 - alpha) * d.a;
  const double a = alpha + w;
  if (a <= 0) return;
  d.r = (d.r * w + c.R * alpha) / a;
  d.g = (d.g * w + c.G * alpha) / a;
  d.b = (d.b * w + c.B * alpha) / a;
  d.a = a;
}

namespace {

// The order of the entries matters: Encode replaces its choice only on a strictly smaller error,
// so on a tie the earlier glyph stays.
std::vector<Glyph> BuildTable() {
  auto make = [](char32_t r, auto on) {
    Glyph g;
    g.r = r;
    for (int row = 0; row < kCellH; ++row)
      for (int col = 0; col < kCellW; ++col) g.mask[row][col] = on(row, col);
    return g;
  };
  std::vector<Glyph> t;
  t.push_back(make(U'▀', [](int r, int) { return r <= 7; }));
  t.push_back(make(U'▌', [](int, int c) { return c <= 3; }));
  t.push_back(make(U'▘', [](int r, int c) { return r <= 7 && c <= 3; }));
  t.push_back(make(U'▝', [](int r, int c) { return r <= 7 && c >= 4; }));
  t.push_back(make(U'▖', [](int r, int c) { return r >= 8 && c <= 3; }));
  t.push_back(make(U'▗', [](int r, int c) { return r >= 8 && c >= 4; }));
  t.push_back(make(U'▚', [](int r, int c) { return (r <= 7 && c <= 3) || (r >= 8 && c >= 4); }));
  // Lower k eighths: U+2581..U+2587 cover the bottom 2k rows.
  for (int k = 1; k <= 7; ++k) {
    // For k = 4 this lights rows 8 to 15, the exact complement of ▀. Both fit equally well with
    // their colours swapped, so ▀ wins by coming first.
    t.push_back(make(static_cast<char32_t>(0x2580 + k), [k](int r, int) { return r >= 16 - 2 * k; }));
  }
  // Left k eighths: U+258F (one) down to U+2589 (seven) cover the leftmost k columns.
  for (int k = 1; k <= 7; ++k) {
    // k = 4 gives U+258C, the ▌ already in the table with the same mask, so this second entry
    // never replaces the first.
    t.push_back(make(static_cast<char32_t>(0x2590 - k), [k](int, int c) { return c < k; }));
  }
  return t;
}

double Dist2(const std::array<double, 3>& s, const std::array<double, 3>& m) {
  double dr = s[0] - m[0], dg = s[1] - m[1], db = s[2] - m[2];
  return dr * dr + dg * dg + db * db;
}

}  // namespace

const std::vector<Glyph>& GlyphTable() {
  static const std::vector<Glyph> table = BuildTable();
  return table;
}

double Sse(const CellSamples& samples, const Glyph* mask, const std::array<double, 3>& fg,
           const std::array<double, 3>& bg) {
  double e = 0;
  for (int i = 0; i < kCellSamples; ++i) {
    // Sample i lies at row i / 8, column i % 8, so i = 20 is row 2, column 4. Encode has to fill
    // the samples in the same order.
    bool on = mask == nullptr || mask->mask[i / kCellW][i % kCellW];
    e += Dist2(samples[i], on ? fg : bg);
  }
  return e;
}

std::vector<std::vector<Cell>> Encode(const Raster& raster, RGB bg, int cols, int rows) {
  std::vector<std::vector<Cell>> out;
  if (cols <= 0 || rows <= 0) return out;
  const std::vector<Glyph>& table = GlyphTable();
  const double bgc[3] = {double(bg.R), double(bg.G), double(bg.B)};
  CellSamples s;  // reused for every cell
  out.assign(rows, std::vector<Cell>(cols));
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      double alpha = 0;
      std::array<double, 3> sum{0, 0, 0};
      for (int k = 0; k < kCellH; ++k) {
        for (int l = 0; l < kCellW; ++l) {
          int x = kCellW * j + l, y = kCellH * i + k;
          Px p;
          // Pixels past the raster's edge keep the default Px, whose coverage of 0 yields plain
          // background.
          if (x < raster.W && y < raster.H) p = raster.At(x, y);
          auto& v = s[k * kCellW + l];
          v[0] = bgc[0] + (p.r - bgc[0]) * p.a;
          v[1] = bgc[1] + (p.g - bgc[1]) * p.a;
          v[2] = bgc[2] + (p.b - bgc[2]) * p.a;
          for (int c = 0; c < 3; ++c) sum[c] += v[c];
          alpha += p.a;
        }
      }
      Cell& cell = out[i][j];
      // The limit is a coverage sum of 0.02 * 128 = 2.56; below it the cell keeps its default
      // value.
      if (alpha / kCellSamples < 0.02) continue;  // blank: a space, no colours

      std::array<double, 3> mean{sum[0] / kCellSamples, sum[1] / kCellSamples, sum[2] / kCellSamples};
      // The full block is the first candidate, with every sample measured against the overall
      // mean. A zero error here cannot be beaten, since no error is negative.
      double best = Sse(s, nullptr, mean, mean);
      cell = Cell{U'█', ToRGB(mean[0], mean[1], mean[2]), RGB{}, true};
      for (const Glyph& g : table) {
        std::array<double, 3> on{0, 0, 0}, off{0, 0, 0};
        int n_on = 0;
        for (int t = 0; t < kCellSamples; ++t) {
          // Binding by reference lets the address tell which side the sample fell on.
          auto& acc = g.mask[t / kCellW][t % kCellW] ? on : off;
          if (&acc == &on) ++n_on;
          for (int c = 0; c < 3; ++c) acc[c] += s[t][c];
        }
        int n_off = kCellSamples - n_on;
        // A side without samples has no mean, and the division below would be by zero.
        if (n_on == 0 || n_off == 0) continue;
        for (int c = 0; c < 3; ++c) {
          on[c] /= n_on;
          off[c] /= n_off;
        }
        // The mean of a group is the colour with the least squared error for it, so no search over
        // colours is needed. Rounding happens only when the cell is stored.
        double e = Sse(s, &g, on, off);
        if (e < best) {
          best = e;
          cell = Cell{g.r, ToRGB(on[0], on[1], on[2]), ToRGB(off[0], off[1], off[2]), false};
        }
      }
    }
  }
  return out;
}

std::vector<std::string> Lines(const std::vector<std::vector<Cell>>& cells, theme::Profile profile) {
  const std::string& kReset = lib::SgrReset();
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const auto& row : cells) {
    std::string line;
    bool coloured = false;
    for (const Cell& c : row) {
      // The reset comes before the next cell, blank or not. Otherwise a two-colour cell's
      // background would show under a space or behind a solid block, which sets no background of
      // its own.
      if (coloured) line += kReset;
      if (c.Glyph == U' ') {
        line += ' ';
        coloured = false;
        continue;
      }
      line += lib::Sgr(FgParams(profile, c.Fg));
      if (!c.Solid) line += lib::Sgr(BgParams(profile, c.Bg));
      lib::AppendRune(line, c.Glyph);
      coloured = true;
    }
    if (coloured) line += kReset;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace brand
