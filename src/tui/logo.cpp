// The logo lockup at the top of home: the orb beside the wordmark with the text lines,
// or the product name and the text lines when no art can be drawn.
#include <algorithm>
#include <string>
#include <vector>

#include "termui/text.h"
#include "tui/model.h"

namespace tui {

namespace {

// The wordmark in cells: its picture (384 x 80) at 8 x 16 pixels a cell. Known without
// decoding the picture, so that the opening frame lays the lockup out before any art is
// drawn; logo_test holds them to the picture.
constexpr int kWordCols = 48;
constexpr int kWordRows = 5;

}  // namespace

int cols(LockupSize s) {
  switch (s) {
    case LockupSize::Small:
      return kWordCols + 17;
    case LockupSize::Large:
      return kWordCols + 23;
    default:
      return 0;
  }
}

LockupArt drawLockupArt(brand::Renderer& r, const LockupArtArgs& a, bool blank) {
  LockupArt art;
  const int W = cols(a.size);
  const int orbW = a.size == LockupSize::Large ? 20 : 14;
  const int rows = orbW / 2;
  auto spaces = [](int n, int width) { return std::vector<std::string>(static_cast<std::size_t>(n), std::string(static_cast<std::size_t>(width), ' ')); };
  if (a.ecg > 0) {
    art.ecg = blank ? spaces(rows, W) : r.ECG(W, rows, a.ecg);
    return art;
  }
  art.orb = a.orb > 0 && !blank ? r.Orb(orbW, a.glow, a.orb) : spaces(rows, orbW);
  art.word = a.word > 0 && !blank ? r.Wordmark(a.word) : spaces(kWordRows, kWordCols);
  return art;
}

Job artJob(Model& m, const LockupArtArgs& a) {
  if (!m.look.artWait) return {};
  std::shared_ptr<brand::Renderer> r = m.look.brand;
  if (!r || a.size == LockupSize::None) {
    m.look.artWait = false;
    return {};
  }
  const int gen = ++m.look.artGen;
  return [r, a, gen]() -> Msg {
    (void)drawLockupArt(*r, a, false);  // into the renderer's cache
    return artDrawnMsg{gen};
  };
}

int lockupTitleRoom(LockupSize s) {
  switch (s) {
    case LockupSize::Small:
      return 7 - kWordRows;
    case LockupSize::Large:
      return 10 - kWordRows;
    default:
      return 0;
  }
}

std::string renderLockup(const Model& m, LockupSize size, bool show_titles, const std::vector<std::string>& titles,
                         double ecg, double orb, double word, double glow) {
  const Theme& t = m.look.theme;
  brand::Renderer* r = m.look.brand.get();
  if (r == nullptr || size == LockupSize::None) {
    std::string name = t.Color ? termui::Style().Foreground(t.Tokens.Hex(theme::Token::Brand)).Bold().Render("Tessarin")
                               : t.Title.Render("Tessarin");
    std::vector<std::string> lines;
    std::string first = name;
    if (!titles.empty()) first += "  " + titles[0];
    if (m.nav.width > 4) first = termui::CutLine(first, m.nav.width - 4);
    lines.push_back(first);
    for (std::size_t i = 1; i < titles.size(); ++i) lines.push_back(titles[i]);
    return joinLines(lines);
  }
  const int orbW = size == LockupSize::Large ? 20 : 14;
  const int rows = orbW / 2;
  LockupArt art = drawLockupArt(*r, LockupArtArgs{size, ecg, orb, word, glow}, m.look.artWait);
  if (ecg > 0) return joinLines(art.ecg);
  std::vector<std::string>& left = art.orb;
  std::vector<std::string>& right = art.word;
  const int T = show_titles ? static_cast<int>(titles.size()) : 0;
  const int P = rows - static_cast<int>(right.size());
  const int top = std::min(P / 2, P - T);
  std::vector<std::string> col;
  for (int i = 0; i < top; ++i) col.emplace_back();
  col.insert(col.end(), right.begin(), right.end());
  if (T > 0) {
    // The gap above the titles only where the rows above it leave room for it: a title
    // pushed below the lockup's last row would be lost.
    if (static_cast<int>(col.size()) + 1 + T <= rows) col.emplace_back();
    col.insert(col.end(), titles.begin(), titles.end());
  }
  std::vector<std::string> out;
  for (int i = 0; i < rows; ++i) {
    std::string l = i < static_cast<int>(left.size()) ? left[i] : std::string(orbW, ' ');
    l += "   ";
    if (i < static_cast<int>(col.size())) l += col[i];
    out.push_back(std::move(l));
  }
  return joinLines(out);
}

}  // namespace tui
