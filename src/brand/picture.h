// The brand pictures drawn as rasters (the orb with the mark, the gradient wordmark and
// the ECG trace) and the renderer that encodes them into coloured terminal lines and
// caches every drawing by its size and progress.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <functional>

#include "brand/cells.h"
#include "brand/color.h"
#include "lib/error.h"
#include "theme/style.h"

namespace brand {

// A grey image, each value 0..1 (1 = full ink), in row order.
struct Mask {
  int w = 0;
  int h = 0;
  std::vector<double> v;
  double At(int x, int y) const { return v[static_cast<std::size_t>(y) * w + x]; }
};

// The built-in masks, decoded on first use and kept for the process: the mark
// (488 x 488) and the wordmark (384 x 80).
const Mask& MarkSrc();
const Mask& WordSrc();

// A PNG image as a mask: each pixel's grey level / 255.
lib::Result<Mask> TryDecodeMask(std::string_view png);
// The same for the built-in images, whose failure is a fault of the build: the process
// stops with "brand: bad embedded asset: " and the decoder's message.
Mask DecodeMask(std::string_view png);

// The mask scaled to w x h: bilinear when enlarging on both axes, else the area average.
Mask Resample(const Mask& src, int w, int h);
// The mask's value between pixels, coordinates clamped to the image.
double Bilinear(const Mask& m, double x, double y);
// The smooth step from e0 to e1 (a falling step when e0 > e1).
double Smooth(double e0, double e1, double x);
// The distance from a point to a segment.
double SegDist(double px, double py, double x0, double y0, double x1, double y1);

// One straight piece of the ECG trace.
struct Seg {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The orb: a shaded disc of diameter scale * size with the mark on it, brightened by
// glow, in a size x size raster.
Raster Orb(int size, double glow, double scale);
// The wordmark in a gradient from `from` (left) to `to` (right), revealed from the left
// up to progress.
Raster WordmarkGradient(RGB from, RGB to, double progress);
// One heartbeat drawn from the left up to progress, with a glowing head while unfinished.
Raster ECG(int width, int height, double progress);

// Draws brand art as coloured terminal lines over one background and caches each
// drawing by its key. Safe to use from several threads.
class Renderer {
 public:
  Renderer(RGB bg, theme::Profile profile) : BG(bg), Profile(profile) {}

  RGB BG;
  theme::Profile Profile;
  // The wordmark gradient; both (0,0,0) means BrandPeach to BrandOrange.
  RGB WordFrom;
  RGB WordTo;

  // True for true colour and 256 colours: art is drawn only then.
  bool Art() const;
  // Sets the wordmark gradient. The cache is kept and the wordmark's key holds only its
  // progress, so call this before the first wordmark.
  Renderer& WithWordmarkGradient(RGB from, RGB to);

  // The orb, cols columns wide and cols / 2 rows high.
  std::vector<std::string> Orb(int cols, double glow, double scale);
  // The wordmark, 48 columns and 5 rows.
  std::vector<std::string> Wordmark(double progress);
  // The trace in cols x rows cells.
  std::vector<std::string> ECG(int cols, int rows, double progress);

  // The stored lines of key, or draw() stored under key. Drawing runs without the lock,
  // so two threads that miss the same key both draw and the later store wins.
  std::vector<std::string> Cached(const std::string& key, const std::function<std::vector<std::string>()>& draw);
  // How many drawings are cached.
  std::size_t CacheSize() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> cache_;
};

// False for a missing renderer, else its Art().
bool Art(const Renderer* r);

}  // namespace brand
