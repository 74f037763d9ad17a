/*
 * Turns a stored portrait into lines of half-block characters and closes its eyes for a blink. The
 * decoded picture is kept for the run, and each drawing works on copies of it. The steps depend on
 * their order: clearing the backdrop makes the alpha values the crop looks for, and the solid eyes
 * painted after resizing are what the blink step finds. Alpha 40 separates clear from visible in
 * the backdrop test, the crop and the printing, so those must change together.
 */
#include "tui/orviface.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "brand/rgba.h"

namespace tui {

namespace {

// Used for both sides of the raster. Keep it even: halfBlockGrid prints rows in pairs and drops an
// odd last one.
constexpr int kFaceCells = 18;

// The dark cells of a band, row by row, split on each side of their median column;
// cells nearer the median than `gap` belong to neither eye.
std::pair<std::vector<orviPt>, std::vector<orviPt>> splitEyes(const std::vector<orviPt>& dark, int gap) {
  std::vector<int> cols;
  cols.reserve(dark.size());
  for (const orviPt& p : dark) cols.push_back(p.x);
  std::sort(cols.begin(), cols.end());
  // Needs at least one cell, which both callers ensure by returning below two. Columns 5, 6, 9, 12
  // and 13 give index 2, so the median is 9.
  const int median = cols[cols.size() / 2];
  std::pair<std::vector<orviPt>, std::vector<orviPt>> eyes;
  for (const orviPt& p : dark) {
    if (std::abs(p.x - median) < gap) continue;
    (p.x < median ? eyes.first : eyes.second).push_back(p);
  }
  return eyes;
}

struct box {
  int x0, x1, y0, y1;
};
// Inclusive bounds, seeded from the first point, so pts must not be empty.
box boundsOf(const std::vector<orviPt>& pts) {
  box b{pts[0].x, pts[0].x, pts[0].y, pts[0].y};
  for (const orviPt& p : pts) {
    b.x0 = std::min(b.x0, p.x);
    b.x1 = std::max(b.x1, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

// Paints both end rows and columns; cells outside the raster are skipped, so paintSmallLid may ask
// for a margin at the edge.
void paintBox(orviPic& r, int x0, int x1, int y0, int y1, orviPx c) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (r.has(x, y)) r.at(x, y) = c;
}

std::string hex(const orviPx& p) { return fmt::format("#{:02X}{:02X}{:02X}", p[0], p[1], p[2]); }

}  // namespace

bool isOrviBackdrop(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a <= 39) return true;
  if (r >= 236 && g >= 236 && b >= 236) return true;
  const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
  // Bright with little tint: (221, 221, 194) has a spread of 27 and passes, while a blue of 193
  // makes it 28 and fails.
  return hi > 220 && hi - lo < 28;
}

orviPic clearOrviBackdrop(const orviPic& p) {
  orviPic out = p;
  std::vector<bool> seen(out.Pix.size(), false);
  std::vector<orviPt> work;
  work.reserve(256);
  auto tryAt = [&](int x, int y) {
    if (!out.has(x, y)) return;
    std::size_t i = static_cast<std::size_t>(y) * out.W + x;
    if (seen[i]) return;
    const orviPx& px = out.Pix[i];
    if (!isOrviBackdrop(px[0], px[1], px[2], px[3])) return;
    // Marked when queued, so a pixel enters the list once however many neighbours reach it.
    seen[i] = true;
    work.push_back({x, y});
  };
  for (int x = 0; x < out.W; ++x) {
    tryAt(x, 0);
    tryAt(x, out.H - 1);
  }
  for (int y = 0; y < out.H; ++y) {
    tryAt(0, y);
    tryAt(out.W - 1, y);
  }
  for (std::size_t i = 0; i < work.size(); ++i) {
    // A copy, because tryAt may grow work and move its elements.
    const orviPt at = work[i];
    out.at(at.x, at.y) = {0, 0, 0, 0};
    tryAt(at.x + 1, at.y);
    tryAt(at.x - 1, at.y);
    tryAt(at.x, at.y + 1);
    tryAt(at.x, at.y - 1);
  }
  return out;
}

orviPic cropOrviContent(const orviPic& p) {
  int minX = p.W, maxX = -1, minY = p.H, maxY = -1;
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x)
      if (p.at(x, y)[3] >= 40) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
  if (maxX < 0) return p;
  const int left = std::max(0, minX - 4), right = std::min(p.W - 1, maxX + 4);
  const int top = std::max(0, minY - 4), bottom = std::min(p.H - 1, maxY + 4);
  const int side = std::max(right - left + 1, bottom - top + 1);
  // Centres side cells on lo..hi, then slides them back inside the axis. With lo 50, hi 59, n 60
  // and side 20, the span 44..63 moves back by 4 to 40..59. If side exceeds n, the whole axis is
  // returned and the crop is not square.
  auto axis = [side](int lo, int hi, int n) {
    int start = (lo + hi) / 2 - side / 2;
    if (start < 0) start = 0;
    int end = start + side - 1;
    if (end > n - 1) {
      start -= end - (n - 1);
      end = n - 1;
    }
    return std::pair{std::max(start, 0), end};
  };
  const auto [sx, ex] = axis(left, right, p.W);
  const auto [sy, ey] = axis(top, bottom, p.H);
  orviPic out = orviPic::blank(ex - sx + 1, ey - sy + 1);
  for (int y = 0; y < out.H; ++y)
    for (int x = 0; x < out.W; ++x) out.at(x, y) = p.at(sx + x, sy + y);
  return out;
}

orviPic resizeNearest(const orviPic& p, int w, int h) {
  orviPic out = orviPic::blank(w, h);
  if (p.W <= 0 || p.H <= 0 || w <= 0 || h <= 0) return out;
  for (int i = 0; i < h; ++i) {
    const int sy = std::min(i * p.H / h, p.H - 1);
    for (int j = 0; j < w; ++j) out.at(j, i) = p.at(std::min(j * p.W / w, p.W - 1), sy);
  }
  return out;
}

void fillEyeBox(orviPic& r, const std::vector<orviPt>& pts, orviPx colour) {
  if (pts.empty()) return;
  box b = boundsOf(pts);
  paintBox(r, b.x0, b.x1, b.y0, b.y1, colour);
}

void solidifyEyeCells(orviPic& r) {
  std::vector<orviPt> dark;
  // On 18 x 18 cells this searches rows 2 to 9 and columns 3 to 14. All cells are collected before
  // painting, so the boxes cannot feed the search.
  for (int y = 3 * r.H / 20; y < 12 * r.H / 20; ++y)
    for (int x = r.W / 6; x < 5 * r.W / 6; ++x) {
      const orviPx& c = r.at(x, y);
      if (c[3] > 150 && (c[0] + c[1] + c[2]) / 3 < 110) dark.push_back({x, y});
    }
  if (dark.size() < 2) return;
  auto [left, right] = splitEyes(dark, std::max(1, r.W / 12));
  fillEyeBox(r, left, {10, 10, 10, 255});
  fillEyeBox(r, right, {10, 10, 10, 255});
}

orviPic prepareOrviRaster(const orviPic& p, int w, int h) {
  orviPic r = resizeNearest(p, w, h);
  solidifyEyeCells(r);
  return r;
}

void paintSmallLid(orviPic& r, const std::vector<orviPt>& pts) {
  if (pts.empty()) return;
  box b = boundsOf(pts);
  int sum = 0;
  for (const orviPt& p : pts) sum += p.y;
  const int mean = sum / static_cast<int>(pts.size());
  // White goes first, one cell wider all round, so the lid line stays on top. A full eye in rows 6
  // to 8 gets its line on row 7.
  paintBox(r, b.x0 - 1, b.x1 + 1, b.y0 - 1, b.y1 + 1, {255, 255, 255, 255});
  paintBox(r, b.x0, b.x1, mean, mean, {15, 15, 15, 255});
}

orviPic snapCloseEyesSmall(const orviPic& r) {
  orviPic out = r;
  std::vector<orviPt> dark;
  for (int y = r.H / 5; y < 12 * r.H / 20; ++y)
    for (int x = r.W / 6; x < 5 * r.W / 6; ++x) {
      const orviPx& c = out.at(x, y);
      // Stricter than solidifyEyeCells: the sum must be under 120. The boxes it filled sum to 30
      // and pass.
      if (c[3] >= 200 && c[0] + c[1] + c[2] < 120) dark.push_back({x, y});
    }
  if (dark.size() < 2) return out;
  auto [left, right] = splitEyes(dark, std::max(1, r.W / 10));
  paintSmallLid(out, left);
  paintSmallLid(out, right);
  return out;
}

std::string halfBlockCell(const orviPx& top, const orviPx& bottom, const Theme& t) {
  const bool up = top[3] >= 40, down = bottom[3] >= 40;
  if (!up && !down) return " ";
  if (!t.Color) return up && down ? "█" : up ? "▀" : "▄";
  termui::Style s;
  // Only the lower pixel is visible, so no background is set and the upper half stays uncoloured.
  if (!up) return s.Foreground(hex(bottom)).Render("▄");
  s.Foreground(hex(top));
  if (down) s.Background(hex(bottom));
  return s.Render("▀");
}

std::string halfBlockGrid(const orviPic& r, const Theme& t) {
  std::string out;
  for (int i = 0; i < r.H / 2; ++i) {
    if (i > 0) out += '\n';
    for (int x = 0; x < r.W; ++x) out += halfBlockCell(r.at(x, 2 * i), r.at(x, 2 * i + 1), t);
  }
  return out;
}

lib::Result<orviPic> decodeOrviFace(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r') compact.push_back(c);
  auto bytes = brand::DecodeBase64Std(compact);
  if (!bytes) return lib::Fail(bytes.error());
  auto img = brand::DecodePNGRGBA(*bytes);
  if (!img) return lib::Fail(img.error());
  orviPic p = orviPic::blank(img->W, img->H);
  for (std::size_t i = 0; i < p.Pix.size(); ++i)
    for (std::size_t k = 0; k < 4; ++k) p.Pix[i][k] = img->Pix[i * 4 + k];
  return clearOrviBackdrop(p);
}

// A failure is kept like a success and not tried again. Concurrent first callers wait for the one
// decode.
const std::pair<std::shared_ptr<const orviPic>, lib::Error>& loadOrviFace() {
  static std::once_flag once;
  static std::pair<std::shared_ptr<const orviPic>, lib::Error> face;
  std::call_once(once, [] {
    auto p = decodeOrviFace(orviFacePicture());
    if (p) face.first = std::make_shared<const orviPic>(std::move(*p));
    else face.second = p.error();
  });
  return face;
}

std::string renderOrviFace(int blink, const Theme& t) {
  const auto& [pic, err] = loadOrviFace();
  if (err || !pic) return renderOrviFaceFallback(blink, t);
  orviPic r = prepareOrviRaster(cropOrviContent(*pic), kFaceCells, kFaceCells);
  if (blink >= 1) r = snapCloseEyesSmall(r);
  return halfBlockGrid(r, t);
}

}  // namespace tui
