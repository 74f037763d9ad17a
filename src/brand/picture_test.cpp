#include "brand/picture.h"

#include <png.h>

#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "brand/assets.h"
#include "lib/text.h"
#include "lib/testutil.h"

namespace brand {
namespace {

using lib::testing::WithoutEscapes;

using theme::Profile;

bool Blank(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.find_first_not_of(' ') != std::string::npos) return false;
  return true;
}

// A PNG written by libpng from 8-bit samples of the given format.
std::string WritePNG(int w, int h, png_uint_32 format, const std::vector<png_byte>& px) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// The header fields of a PNG: width, height, bit depth, colour type, interlace.
struct Header {
  unsigned w, h;
  int depth, colour, interlace;
};
Header ReadHeader(std::string_view png) {
  auto u32 = [&](std::size_t at) {
    return (unsigned(static_cast<unsigned char>(png[at])) << 24) | (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) | unsigned(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {u32(16), u32(20), png[24], png[25], png[28]};
}

TEST(Masks, TheBuiltInImagesAreGreyscalePNGsOfTheirSizes) {
  struct Case {
    const char* name;
    std::string_view png;
    unsigned w, h;
  };
  const Case cases[] = {{"mark", assets::MarkPNG(), 488, 488}, {"wordmark", assets::WordmarkPNG(), 384, 80}};
  for (const auto& c : cases) {
    Header h = ReadHeader(c.png);
    EXPECT_EQ(h.w, c.w) << c.name;
    EXPECT_EQ(h.h, c.h) << c.name;
    EXPECT_EQ(h.depth, 8) << c.name;
    EXPECT_EQ(h.colour, 0) << c.name;  // greyscale
    EXPECT_EQ(h.interlace, 0) << c.name;
  }
  EXPECT_EQ(MarkSrc().w, 488);
  EXPECT_EQ(MarkSrc().h, 488);
  EXPECT_EQ(WordSrc().w, 384);
  EXPECT_EQ(WordSrc().h, 80);
  // Decoded once: the same object every time.
  EXPECT_EQ(&MarkSrc(), &MarkSrc());
}

// The ink's bounding box (values above one half).
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
Box Ink(const Mask& m) {
  Box b;
  for (int y = 0; y < m.h; ++y)
    for (int x = 0; x < m.w; ++x)
      if (m.At(x, y) > 0.5) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

TEST(Masks, TheMarkSitsInTheMiddleAndTheWordFillsItsImage) {
  const Mask& m = MarkSrc();
  EXPECT_EQ(m.At(0, 0), 0);
  Box b = Ink(m);
  int w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1;
  EXPECT_NEAR(w, 230, 20);
  EXPECT_NEAR(h, 245, 20);
  EXPECT_NEAR((b.x0 + b.x1) / 2.0, 244, 20);
  EXPECT_NEAR((b.y0 + b.y1) / 2.0, 244, 20);

  Box wb = Ink(WordSrc());
  EXPECT_GT(wb.x1 - wb.x0, 300);
  EXPECT_GT(wb.y1 - wb.y0, 40);
  // Soft edges: values between ink and paper exist.
  int soft = 0;
  for (double v : m.v) soft += v > 0.05 && v < 0.95;
  EXPECT_GT(soft, 100);
}

TEST(DecodeMask, KeepsGreyLevelsAndReducesColourToLuma) {
  std::vector<png_byte> ramp(256);
  for (int i = 0; i < 256; ++i) ramp[i] = static_cast<png_byte>(i);
  auto grey = TryDecodeMask(WritePNG(16, 16, PNG_FORMAT_GRAY, ramp));
  ASSERT_TRUE(grey) << grey.error().Message();
  ASSERT_EQ(grey->w, 16);
  for (int i = 0; i < 256; ++i) EXPECT_DOUBLE_EQ(grey->v[i], i / 255.0) << i;

  // Pure red, pure green at half alpha, white: luma of the premultiplied colour.
  std::vector<png_byte> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 255, 255, 255, 255};
  auto colour = TryDecodeMask(WritePNG(3, 1, PNG_FORMAT_RGBA, rgba));
  ASSERT_TRUE(colour) << colour.error().Message();
  EXPECT_DOUBLE_EQ(colour->v[0], 76 / 255.0);  // 0.299 * 255
  EXPECT_DOUBLE_EQ(colour->v[1], 75 / 255.0);  // 0.587 * 128
  EXPECT_DOUBLE_EQ(colour->v[2], 1.0);
}

TEST(DecodeMask, ABrokenImageIsAFaultOfTheBuild) {
  auto bad = TryDecodeMask("not a png");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Message().empty());
  std::string truncated(assets::MarkPNG().substr(0, 100));
  EXPECT_FALSE(TryDecodeMask(truncated));
  EXPECT_DEATH(DecodeMask("not a png"), "brand: bad embedded asset: ");
}

Mask Make(int w, int h, std::vector<double> v) { return Mask{w, h, std::move(v)}; }

TEST(Resample, InterpolatesWhenEnlargingAndAveragesWhenShrinking) {
  Mask two = Make(2, 1, {0, 1});
  Mask up = Resample(two, 4, 1);
  // Target centres map to source x = -0.25, 0.25, 0.75, 1.25 (clamped at the ends).
  EXPECT_NEAR(up.v[0], 0, 1e-12);
  EXPECT_NEAR(up.v[1], 0.25, 1e-12);
  EXPECT_NEAR(up.v[2], 0.75, 1e-12);
  EXPECT_NEAR(up.v[3], 1, 1e-12);

  Mask four = Make(4, 2, {0, 1, 1, 1, 0, 1, 0, 0});
  Mask down = Resample(four, 2, 1);
  EXPECT_NEAR(down.v[0], 0.5, 1e-12);
  EXPECT_NEAR(down.v[1], 0.5, 1e-12);

  // A span that covers partial pixels weighs them by their covered share: 3 -> 2 takes
  // 1.5 source pixels per target pixel.
  Mask three = Make(3, 1, {1, 0, 0});
  Mask two_out = Resample(three, 2, 1);
  EXPECT_NEAR(two_out.v[0], 1 / 1.5, 1e-12);
  EXPECT_NEAR(two_out.v[1], 0, 1e-12);

  // Shrinking on one axis only still averages.
  Mask tall = Make(1, 2, {1, 0});
  Mask squat = Resample(tall, 2, 1);
  EXPECT_NEAR(squat.v[0], 0.5, 1e-12);
  EXPECT_NEAR(squat.v[1], 0.5, 1e-12);
  EXPECT_EQ(Resample(tall, 0, 3).v.size(), 0u);
}

TEST(Bilinear, BlendsTheFourNeighboursAndClampsToTheImage) {
  Mask m = Make(2, 2, {0, 1, 1, 0});
  EXPECT_DOUBLE_EQ(Bilinear(m, 0.5, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(Bilinear(m, 0.25, 0), 0.25);
  EXPECT_DOUBLE_EQ(Bilinear(m, -3, -3), 0);
  EXPECT_DOUBLE_EQ(Bilinear(m, 9, 0), 1);
}

TEST(Smooth, StepsSmoothlyEitherWay) {
  EXPECT_DOUBLE_EQ(Smooth(0, 1, -1), 0);
  EXPECT_DOUBLE_EQ(Smooth(0, 1, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(Smooth(0, 1, 0.25), 0.15625);
  EXPECT_DOUBLE_EQ(Smooth(0, 1, 2), 1);
  EXPECT_DOUBLE_EQ(Smooth(5.5, 3.5, 3), 1);
  EXPECT_DOUBLE_EQ(Smooth(5.5, 3.5, 6), 0);
  EXPECT_DOUBLE_EQ(Smooth(5.5, 3.5, 4.5), 0.5);
}

TEST(SegDist, MeasuresToTheNearestPointOfTheSegment) {
  EXPECT_DOUBLE_EQ(SegDist(5, 3, 0, 0, 10, 0), 3);
  EXPECT_DOUBLE_EQ(SegDist(-3, 4, 0, 0, 10, 0), 5);
  EXPECT_DOUBLE_EQ(SegDist(13, 4, 0, 0, 10, 0), 5);
  EXPECT_DOUBLE_EQ(SegDist(3, 4, 0, 0, 0, 0), 5);
}

TEST(OrbRaster, DrawsAShadedDiscWithTheMark) {
  Raster tiny = Orb(80, 0, 0.01);
  for (const Px& p : tiny.Pix) ASSERT_EQ(p.a, 0);

  Raster r = Orb(80, 0, 1);
  EXPECT_EQ(r.At(0, 0).a, 0);
  EXPECT_EQ(r.At(79, 79).a, 0);
  EXPECT_DOUBLE_EQ(r.At(40, 5).a, 1);
  EXPECT_GT(r.At(11, 11).a, 0);  // the edge is partly covered
  EXPECT_LT(r.At(11, 11).a, 1);
  // Lit from the upper left: the highlight is redder-yellow (more green) than the rim.
  EXPECT_GT(r.At(25, 22).g, r.At(70, 60).g);
  // The mark is drawn in white on the disc.
  int white = 0;
  for (const Px& p : r.Pix) white += p.a > 0 && p.b > 200;
  EXPECT_GT(white, 50);

  // A half-size disc sits in the middle.
  Raster half = Orb(80, 0, 0.5);
  EXPECT_EQ(half.At(15, 40).a, 0);
  EXPECT_GT(half.At(40, 40).a, 0);

  // Glow brightens toward peach.
  Raster glow = Orb(80, 1, 1);
  EXPECT_GT(glow.At(70, 60).g, r.At(70, 60).g);
}

TEST(ECGRaster, DrawsTheTraceUpToProgressWithAHead) {
  const int W = 160, H = 48;
  auto columns_with_ink = [](const Raster& r) {
    int last = -1;
    for (int y = 0; y < r.H; ++y)
      for (int x = 0; x < r.W; ++x)
        if (r.At(x, y).a > 0) last = std::max(last, x);
    return last;
  };
  // At 0 only the head dot's part in the first five columns shows.
  Raster start = ECG(W, H, 0);
  EXPECT_EQ(columns_with_ink(start), 4);
  EXPECT_GT(start.At(0, static_cast<int>(0.55 * H)).a, 0.9);

  // At 0.5 the trace stops inside the spike's downstroke (x = 80) with the peach dot
  // centred there; nothing is drawn beyond 4.5 pixels past it.
  Raster mid = ECG(W, H, 0.5);
  EXPECT_LE(columns_with_ink(mid), 84);
  // The downstroke runs from (0.47W, 0.06H) to (0.51W, 0.94H); at x = 80 its y is 39.6.
  const Px& head = mid.At(80, 39);
  EXPECT_DOUBLE_EQ(head.a, 1);
  EXPECT_NEAR(head.g, BrandPeach.G, 1);
  // Further back along the flat line, the trace is orange.
  const Px& line = mid.At(40, 26);
  EXPECT_GT(line.a, 0.5);
  EXPECT_NEAR(line.g, BrandOrange.G, 1);

  // At 1 the whole trace and no dot: the right end is orange, not peach.
  Raster end = ECG(W, H, 1);
  EXPECT_EQ(columns_with_ink(end), W - 1);
  const Px& tail = end.At(W - 1, 26);
  EXPECT_GT(tail.a, 0.5);
  EXPECT_NEAR(tail.g, BrandOrange.G, 1);
  // Far from the line nothing is drawn.
  EXPECT_EQ(end.At(20, 2).a, 0);
}

TEST(Renderer, DrawsPicturesAtTheirSizes) {
  Renderer r(DarkBackground, Profile::TrueColor);
  auto orb = r.Orb(10, 0, 1);
  ASSERT_EQ(orb.size(), 5u);
  for (const auto& l : orb) EXPECT_EQ(lib::RuneCount(WithoutEscapes(l)), 10u);
  EXPECT_FALSE(Blank(orb));
  EXPECT_TRUE(Blank(r.Orb(10, 0, 0.01)));
  EXPECT_TRUE(r.Orb(0, 0, 1).empty());

  auto word = r.Wordmark(1);
  ASSERT_EQ(word.size(), 5u);
  for (const auto& l : word) EXPECT_EQ(lib::RuneCount(WithoutEscapes(l)), 48u);
  EXPECT_TRUE(Blank(r.Wordmark(0)));
  auto half = r.Wordmark(0.5);
  // Half revealed: the left shows, the right is still blank.
  for (const auto& l : half) {
    std::u32string cells = lib::DecodeRunes(WithoutEscapes(l));
    for (std::size_t i = 30; i < cells.size(); ++i) EXPECT_EQ(cells[i], U' ');
  }
  EXPECT_FALSE(Blank(half));

  auto ecg = r.ECG(20, 3, 1);
  ASSERT_EQ(ecg.size(), 3u);
  for (const auto& l : ecg) EXPECT_EQ(lib::RuneCount(WithoutEscapes(l)), 20u);
}

// The foreground colours of a line's cells, left to right.
std::vector<std::string> Colours(const std::string& keyed) {
  const std::string line = lib::testing::Unkeyed(keyed);
  std::vector<std::string> out;
  for (std::size_t at = line.find("\x1b[38;2;"); at != std::string::npos; at = line.find("\x1b[38;2;", at + 1)) {
    out.push_back(line.substr(at + 7, line.find('m', at) - at - 7));
  }
  return out;
}

TEST(Renderer, WordmarkRunsFromTheFromColourToTheToColour) {
  Renderer custom(RGB{0, 0, 0}, Profile::TrueColor);
  custom.WithWordmarkGradient(RGB{0, 0, 255}, RGB{255, 0, 0});
  // The middle row crosses every letter; its solid cells show the gradient.
  auto row = custom.Wordmark(1)[2];
  auto cs = Colours(row);
  ASSERT_GE(cs.size(), 4u);
  auto channels = [](const std::string& c) {
    int r, g, b;
    EXPECT_EQ(std::sscanf(c.c_str(), "%d;%d;%d", &r, &g, &b), 3);
    return std::array<int, 3>{r, g, b};
  };
  auto first = channels(cs.front()), last = channels(cs.back());
  EXPECT_GT(first[2], first[0]);  // blue at the left
  EXPECT_GT(last[0], last[2]);    // red at the right

  // Both colours (0,0,0) means the brand gradient.
  Renderer plain(DarkBackground, Profile::TrueColor);
  Renderer brand(DarkBackground, Profile::TrueColor);
  brand.WithWordmarkGradient(BrandPeach, BrandOrange);
  EXPECT_EQ(plain.Wordmark(1), brand.Wordmark(1));
  EXPECT_NE(plain.Wordmark(1), custom.Wordmark(1));
}

TEST(Renderer, CachesByRoundedKey) {
  Renderer r(DarkBackground, Profile::TrueColor);
  auto a = r.Orb(10, 0.504, 1);
  auto b = r.Orb(10, 0.5, 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(r.CacheSize(), 1u);
  // Out-of-range fractions are clamped: glow 1.7 is glow 1.
  EXPECT_EQ(r.Orb(10, 1.7, 1), r.Orb(10, 1, 1));
  EXPECT_EQ(r.CacheSize(), 2u);
  r.Wordmark(-1);
  r.Wordmark(0);
  r.ECG(8, 2, 0.333);
  r.ECG(8, 2, 0.33);
  EXPECT_EQ(r.CacheSize(), 4u);

  int draws = 0;
  auto draw = [&] {
    ++draws;
    return std::vector<std::string>{"x"};
  };
  EXPECT_EQ(r.Cached("k", draw), std::vector<std::string>{"x"});
  EXPECT_EQ(r.Cached("k", draw), std::vector<std::string>{"x"});
  EXPECT_EQ(draws, 1);
}

TEST(Renderer, ServesSeveralThreads) {
  Renderer r(DarkBackground, Profile::ANSI256);
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = r.Orb(6, 0.2, 0.8); });
  for (auto& t : ts) t.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], got[0]);
  EXPECT_NE(lib::testing::Unkeyed(got[0][1]).find("\x1b[38;5;"), std::string::npos);
  EXPECT_EQ(r.CacheSize(), 1u);
}

TEST(Renderer, ArtOnlyForRichColourProfiles) {
  EXPECT_FALSE(Art(nullptr));
  struct Case {
    Profile p;
    bool want;
  };
  const Case cases[] = {{Profile::TrueColor, true}, {Profile::ANSI256, true}, {Profile::ANSI16, false}, {Profile::Ascii, false}};
  for (const auto& c : cases) {
    Renderer r(DarkBackground, c.p);
    EXPECT_EQ(Art(&r), c.want) << static_cast<int>(c.p);
  }
}

}  // namespace
}  // namespace brand
