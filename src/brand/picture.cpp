/*
 * Decodes the embedded PNGs into grey masks, paints the pictures pixel by pixel into rasters and
 * turns those into coloured terminal lines. A Renderer call rounds its fractions, builds a key
 * from them and asks Cached for it; on a miss the drawing function fills a Raster, Encode fits it
 * to cells over BG and Lines writes them for Profile. The keys hold sizes and fractions but no
 * colours or profile, so BG, Profile and the gradient must be settled before the first drawing.
 * The mutex guards only the cache map; those fields are read without it.
 */
#include "brand/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "brand/assets.h"
#include "brand/rgba.h"

namespace brand {

// --- masks ------------------------------------------------------------------------------

lib::Result<Mask> TryDecodeMask(std::string_view png) {
  // Read as straight RGBA and reduce to grey here, so that every kind of PNG gets the
  // same luma of its colour premultiplied by alpha (greyscale images keep their value).
  auto rgba = DecodePNGRGBA(png);
  if (!rgba) return lib::Fail(rgba.error());
  Mask m;
  m.w = rgba->W;
  m.h = rgba->H;
  m.v.resize(static_cast<std::size_t>(m.w) * m.h);
  for (std::size_t i = 0; i < m.v.size(); ++i) {
    const std::uint8_t* p = &rgba->Pix[i * 4];
    // Adding 127 rounds the premultiplied channel to nearest: 255 at alpha 128 gives 32767 / 255 =
    // 128. The luma weights below add up to 65536, so a grey pixel keeps its exact level after the
    // shift.
    auto pre = [a = unsigned(p[3])](unsigned c) { return (c * a + 127) / 255; };
    unsigned y = (19595 * pre(p[0]) + 38470 * pre(p[1]) + 7471 * pre(p[2]) + 32768) >> 16;
    m.v[i] = y / 255.0;
  }
  return m;
}

Mask DecodeMask(std::string_view png) {
  auto m = TryDecodeMask(png);
  if (!m) {
    std::fprintf(stderr, "brand: bad embedded asset: %s\n", m.error().Message().c_str());
    std::abort();
  }
  return std::move(*m);
}

const Mask& MarkSrc() {
  // A function-local static is initialised once even when several threads arrive together, which
  // matters because drawing runs outside the cache lock.
  static const Mask m = DecodeMask(assets::MarkPNG());
  return m;
}

const Mask& WordSrc() {
  static const Mask m = DecodeMask(assets::WordmarkPNG());
  return m;
}

double Bilinear(const Mask& m, double x, double y) {
  // An empty mask has no pixel to read, and its upper clamp bound of -1 would lie below the lower
  // one.
  if (m.w <= 0 || m.h <= 0) return 0;
  x = std::clamp(x, 0.0, double(m.w - 1));
  y = std::clamp(y, 0.0, double(m.h - 1));
  int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  // In the last column or row both neighbours are the same pixel, so nothing is read past the
  // edge.
  int x1 = std::min(x0 + 1, m.w - 1), y1 = std::min(y0 + 1, m.h - 1);
  double fx = x - x0, fy = y - y0;
  return (m.At(x0, y0) * (1 - fx) + m.At(x1, y0) * fx) * (1 - fy) + (m.At(x0, y1) * (1 - fx) + m.At(x1, y1) * fx) * fy;
}

Mask Resample(const Mask& src, int w, int h) {
  Mask out;
  out.w = std::max(w, 0);
  out.h = std::max(h, 0);
  out.v.assign(static_cast<std::size_t>(out.w) * out.h, 0.0);
  if (out.w == 0 || out.h == 0 || src.w <= 0 || src.h <= 0) return out;
  const double sx = double(src.w) / w, sy = double(src.h) / h;
  // Equal size counts as enlarging; the sample points then fall exactly on source pixels and the
  // mask is copied.
  const bool enlarge = sx <= 1 && sy <= 1;
  for (int y = 0; y < h; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (int x = 0; x < w; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double value;
      if (enlarge) {
        // The span's middle is measured from pixel edges, while Bilinear counts from pixel
        // centres, hence the 0.5. Going from 2 to 4 wide, target 1 spans 0.5 to 1, so it samples
        // at 0.75 - 0.5 = 0.25.
        value = Bilinear(src, (x0 + x1) / 2 - 0.5, (y0 + y1) / 2 - 0.5);
      } else {
        double sum = 0, weights = 0;
        for (int r = static_cast<int>(std::floor(y0)); r < std::ceil(y1) && r < src.h; ++r) {
          const double wy = std::min(y1, double(r + 1)) - std::max(y0, double(r));
          for (int c = static_cast<int>(std::floor(x0)); c < std::ceil(x1) && c < src.w; ++c) {
            // The weight is the area of the source pixel that the target pixel covers. From 3 to 2
            // wide, target 0 spans 0 to 1.5 and takes column 0 with weight 1 and column 1 with
            // 0.5.
            const double wt = (std::min(x1, double(c + 1)) - std::max(x0, double(c))) * wy;
            sum += src.At(c, r) * wt;
            weights += wt;
          }
        }
        value = weights == 0 ? 0 : sum / weights;
      }
      out.v[static_cast<std::size_t>(y) * w + x] = value;
    }
  }
  return out;
}

double Smooth(double e0, double e1, double x) {
  // With e0 > e1 both differences change sign, which gives the falling step: Smooth(5.5, 3.5, 3)
  // has t = 1.25, clamped to 1. The two edges must differ, as their difference is the divisor.
  double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

double SegDist(double px, double py, double x0, double y0, double x1, double y1) {
  const double dx = x1 - x0, dy = y1 - y0, len = dx * dx + dy * dy;
  double t = 0;
  // len is the squared length, so t is the projection as a fraction of the segment. A segment of
  // no length keeps t = 0 and measures to its start.
  if (len > 0) t = std::clamp(((px - x0) * dx + (py - y0) * dy) / len, 0.0, 1.0);
  return std::hypot(px - (x0 + t * dx), py - (y0 + t * dy));
}

// --- pictures ---------------------------------------------------------------------------

Raster Orb(int size, double glow, double scale) {
  Raster out = Raster::New(size, size);
  const int n = static_cast<int>(std::round(scale * size));
  if (n < 2) return out;
  const int off = (size - n) / 2;
  const double centre = n / 2.0, radius = n / 2.0;
  // The mark is scaled to the disc's own square, so disc and mark share the indices j and i.
  const Mask mark = Resample(MarkSrc(), n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // Sixteen sample points per pixel soften the rim: a pixel with 8 of them inside the circle
      // gets coverage 0.5.
      int inside = 0;
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) {
          double sx = j + (l + 0.5) / 4, sy = i + (k + 0.5) / 4;
          if (std::hypot(sx - centre, sy - centre) <= radius) ++inside;
        }
      }
      if (inside == 0) continue;
      const double coverage = inside / 16.0;
      // The light falls from the upper left.
      const double r = std::hypot((j + 0.5) / n - 0.32, (i + 0.5) / n - 0.28) / 0.95;
      RGB c = Mix(BrandPeach, BrandOrange, Smooth(0, 0.55, r));
      c = Mix(c, BrandDeep, 0.85 * Smooth(0.62, 1.05, r));
      if (glow > 0) c = Mix(c, BrandPeach, 0.35 * glow);
      // The ink goes on last, after shading and glow, so that neither is mixed over the mark.
      c = Mix(c, BrandInk, mark.At(j, i));
      out.Over(off + j, off + i, c, coverage);
    }
  }
  return out;
}

Raster WordmarkGradient(RGB from, RGB to, double p) {
  const Mask& m = WordSrc();
  Raster out = Raster::New(m.w, m.h);
  const double d = (m.w + 24) * p;  // the reveal edge runs to 24 pixels past the end
  for (int y = 0; y < m.h; ++y) {
    for (int x = 0; x < m.w; ++x) {
      double v = m.At(x, y);
      if (v == 0) continue;
      // The edge fades over the 24 pixels before d. At width 384 and p = 0.5, d is 204: columns up
      // to 180 keep their full value, 192 has half and 204 onwards nothing. At p = 0 even column 0
      // is blank.
      if (p < 1) v *= 1 - Smooth(d - 24, d, x);
      out.Over(x, y, Mix(from, to, double(x) / (m.w - 1)), v);
    }
  }
  return out;
}

Raster ECG(int W, int H, double p) {
  Raster out = Raster::New(W, H);
  if (W <= 0 || H <= 0) return out;
  const double c = 0.55 * H;
  // The x values must rise strictly from point to point: the loop below stops at the first segment
  // starting beyond d, and cutting a segment divides by its width.
  const double pts[12][2] = {
      {0, c},          {0.30 * W, c}, {0.34 * W, c - 0.08 * H}, {0.38 * W, c}, {0.43 * W, c},
      {0.47 * W, 0.06 * H}, {0.51 * W, 0.94 * H}, {0.55 * W, c}, {0.64 * W, c},
      {0.70 * W, c - 0.10 * H}, {0.76 * W, c}, {1.00 * W, c},
  };
  const double d = W * p;
  std::vector<Seg> visible;
  for (int s = 0; s < 11; ++s) {
    Seg g{pts[s][0], pts[s][1], pts[s + 1][0], pts[s + 1][1]};
    if (g.x0 >= d) break;
    if (g.x1 > d) {
      // Cuts the segment at d by linear interpolation. For a 160 x 48 raster at p = 0.5, d is 80
      // and the downstroke from (75.2, 2.88) to (81.6, 45.12) ends at y = 2.88 + 0.75 * 42.24 =
      // 34.56.
      g.y1 = g.y0 + (g.y1 - g.y0) * (d - g.x0) / (g.x1 - g.x0);
      g.x1 = d;
    }
    visible.push_back(g);
  }
  // The head sits where the visible trace ends, or at the first point when p is 0 and no segment
  // is visible.
  const double hx = visible.empty() ? pts[0][0] : visible.back().x1;
  const double hy = visible.empty() ? pts[0][1] : visible.back().y1;
  for (int y = 0; y < H; ++y) {
    const double py = y + 0.5;
    for (int x = 0; x < W; ++x) {
      const double px = x + 0.5;
      // This limit also cuts the right side of the head dot, so at p = 0 just columns 0 to 4 can
      // show ink.
      if (px > d + 4.5) break;
      double dist = std::numeric_limits<double>::infinity();
      for (const Seg& g : visible) dist = std::min(dist, SegDist(px, py, g.x0, g.y0, g.x1, g.y1));
      // Full strength up to 3.5 pixels from the trace, nothing from 5.5. Without visible segments
      // dist stays infinite and a is 0.
      const double a = Smooth(5.5, 3.5, dist);
      // The line fades in from 35 % at the left to full strength at the head.
      if (a > 0) out.Over(x, y, BrandOrange, std::min(1.0, 0.35 + 0.65 * px / std::max(1.0, d)) * a);
      if (p < 1) {
        const double h = std::hypot(px - hx, py - hy);
        if (h < 14) out.Over(x, y, BrandPeach, Smooth(14, 11, h));
      }
    }
  }
  return out;
}

// --- renderer ---------------------------------------------------------------------------

namespace {

// Clamps to 0..1 and rounds to hundredths, so 0.504 becomes 0.5 and 1.7 becomes 1. Callers draw
// with the rounded value, which therefore matches the two decimals in the key.
double Step(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return std::floor(x * 100 + 0.5) / 100;
}

}  // namespace

bool Renderer::Art() const { return Profile == theme::Profile::TrueColor || Profile == theme::Profile::ANSI256; }

bool Art(const Renderer* r) { return r != nullptr && r->Art(); }

Renderer& Renderer::WithWordmarkGradient(RGB from, RGB to) {
  WordFrom = from;
  WordTo = to;
  return *this;
}

std::vector<std::string> Renderer::Cached(const std::string& key,
                                          const std::function<std::vector<std::string>()>& draw) {
  {
    std::lock_guard lock(mu_);
    // The copy returned here is made while the lock is still held, so a store by another thread
    // can't disturb it.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  std::vector<std::string> lines = draw();
  std::lock_guard lock(mu_);
  cache_[key] = lines;
  return lines;
}

std::size_t Renderer::CacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::vector<std::string> Renderer::Orb(int cols, double glow, double scale) {
  glow = Step(glow);
  scale = Step(scale);
  return Cached(fmt::format("orb/{}/{:.2f}/{:.2f}", cols, glow, scale), [&] {
    // The empty result is cached under its key like any drawing.
    if (cols <= 0) return std::vector<std::string>();
    return Lines(Encode(brand::Orb(8 * cols, glow, scale), BG, cols, cols / 2), Profile);
  });
}

std::vector<std::string> Renderer::Wordmark(double progress) {
  progress = Step(progress);
  return Cached(fmt::format("word/{:.2f}", progress), [&] {
    RGB from = WordFrom, to = WordTo;
    // Replaced only when both are black; a gradient with one black end is drawn as set.
    if (from == RGB{} && to == RGB{}) {
      from = BrandPeach;
      to = BrandOrange;
    }
    const Mask& m = WordSrc();
    return Lines(Encode(WordmarkGradient(from, to, progress), BG, m.w / kCellW, m.h / kCellH), Profile);
  });
}

std::vector<std::string> Renderer::ECG(int cols, int rows, double progress) {
  progress = Step(progress);
  return Cached(fmt::format("ecg/{}/{}/{:.2f}", cols, rows, progress), [&] {
    if (cols <= 0 || rows <= 0) return std::vector<std::string>();
    return Lines(Encode(brand::ECG(kCellW * cols, kCellH * rows, progress), BG, cols, rows), Profile);
  });
}

}  // namespace brand
