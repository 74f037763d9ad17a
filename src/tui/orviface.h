// Orvi's portrait in the chat's welcome card: the stored picture decoded once, its
// backdrop made transparent, and at each drawing cropped around the face, reduced to
// 18 x 18 cells with solid eyes (closed lids while blinking) and printed as 9 rows of
// half blocks. The six-row text face stands in when the picture cannot be used.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "tui/model.h"

namespace tui {

struct orviPt {
  int x = 0, y = 0;
};

using orviPx = std::array<std::uint8_t, 4>;  // R, G, B, A

// An RGBA picture with its origin at (0, 0).
struct orviPic {
  int W = 0, H = 0;
  std::vector<orviPx> Pix;  // row order
  static orviPic blank(int w, int h) { return {w, h, std::vector<orviPx>(static_cast<std::size_t>(std::max(w, 0) * std::max(h, 0)))}; }
  orviPx& at(int x, int y) { return Pix[static_cast<std::size_t>(y) * W + x]; }
  const orviPx& at(int x, int y) const { return Pix[static_cast<std::size_t>(y) * W + x]; }
  bool has(int x, int y) const { return x >= 0 && y >= 0 && x < W && y < H; }
};

// The stored picture: base64 PNG text, broken into lines.
std::string_view orviFacePicture();
// Blanks, line feeds and carriage returns dropped, base64 and PNG decoded, the backdrop
// cleared.
lib::Result<orviPic> decodeOrviFace(std::string_view text);
// decodeOrviFace of the stored picture, once for the run.
const std::pair<std::shared_ptr<const orviPic>, lib::Error>& loadOrviFace();

bool isOrviBackdrop(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
// Flood fill from the border over backdrop pixels, which become (0, 0, 0, 0).
orviPic clearOrviBackdrop(const orviPic& p);
// The square around the content (alpha >= 40) padded by 4, kept within the picture.
orviPic cropOrviContent(const orviPic& p);
orviPic resizeNearest(const orviPic& p, int w, int h);
void solidifyEyeCells(orviPic& r);
void fillEyeBox(orviPic& r, const std::vector<orviPt>& pts, orviPx colour);
orviPic prepareOrviRaster(const orviPic& p, int w, int h);
orviPic snapCloseEyesSmall(const orviPic& r);
void paintSmallLid(orviPic& r, const std::vector<orviPt>& pts);
std::string halfBlockCell(const orviPx& top, const orviPx& bottom, const Theme& t);
std::string halfBlockGrid(const orviPic& r, const Theme& t);

}  // namespace tui
