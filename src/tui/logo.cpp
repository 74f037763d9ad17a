// The logo lockup at the top of home: the orb beside the wordmark with the text lines,
// or the product name and the text lines when no art can be drawn.
#include <algorithm>
#include <string>
#include <vector>

#include "termui/text.h"
#include "tui/model.h"

namespace tui {

namespace {

int wordCols() { return brand::WordSrc().w / 8; }
int wordRows() { return brand::WordSrc().h / 16; }

}  // namespace

int cols(LockupSize s) {
  switch (s) {
    case LockupSize::Small:
      return wordCols() + 17;
    case LockupSize::Large:
      return wordCols() + 23;
    default:
      return 0;
  }
}

int lockupTitleRoom(LockupSize s) {
  switch (s) {
    case LockupSize::Small:
      return 7 - wordRows();
    case LockupSize::Large:
      return 10 - wordRows();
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
  const int W = cols(size);
  const int orbW = size == LockupSize::Large ? 20 : 14;
  const int rows = orbW / 2;
  if (ecg > 0) return joinLines(r->ECG(W, rows, ecg));
  std::vector<std::string> left =
      orb > 0 ? r->Orb(orbW, glow, orb) : std::vector<std::string>(static_cast<std::size_t>(rows), std::string(orbW, ' '));
  std::vector<std::string> right =
      word > 0 ? r->Wordmark(word)
               : std::vector<std::string>(static_cast<std::size_t>(wordRows()), std::string(wordCols(), ' '));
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
