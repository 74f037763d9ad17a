/*
 * Turns rows of cells into finished text lines, in one layout that cuts its cells and one that
 * wraps its last column. In both, the column widths are settled first from the plain cell texts,
 * then cells are cut and padded to them, and only then painted, so that colour codes never count
 * as width. Line breaks and tabs are taken out of cells both when measuring and when drawing,
 * which keeps the two in step. A width of zero or less means no limit throughout.
 */
#include "ui/table.h"

#include <algorithm>

#include "ui/blocks_util.h"
#include "ui/textfmt.h"

namespace ui {

using blocks_util::Spaces;
using blocks_util::TrimRightSpaces;

namespace {

// A row shorter than the column list yields an empty text here instead of a read past its end.
std::string CellAt(const std::vector<std::string>& row, size_t col, bool keep_line_feeds = false) {
  return col < row.size() ? CellText(row[col], keep_line_feeds) : std::string();
}

// The title line shared by both tables; none without a title.
void TitleLine(const Painter& p, const std::string& title, const std::string& count,
               std::vector<std::string>& out) {
  if (title.empty()) return;
  std::string line = p.Strong(title);
  if (!count.empty()) line += "  " + p.Faint(count);
  out.push_back(std::move(line));
}

// The empty line comes only with a footer, so a table without one ends at its last row.
void FooterLines(const Painter& p, const std::string& footer, int width,
                 std::vector<std::string>& out) {
  if (footer.empty()) return;
  out.emplace_back();
  out.push_back(p.Faint(Truncate(footer, width)));
}

}  // namespace

std::string CellText(std::string_view text, bool keep_line_feeds) {
  if (text.find_first_of("\r\n\t") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The pair has to be tested before the lone '\r', else "a\r\nb" would get two blanks instead
    // of one.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += keep_line_feeds ? '\n' : ' ';
      ++i;
    } else if (c == '\r' || c == '\t' || (c == '\n' && !keep_line_feeds)) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<int> ColumnWidths(const std::vector<Column>& columns,
                              const std::vector<std::vector<std::string>>& rows, int width) {
  const size_t n = columns.size();
  std::vector<int> w(n, 0);
  for (size_t i = 0; i < n; ++i) {
    w[i] = Width(blocks_util::Upper(columns[i].title));
    for (const auto& row : rows) w[i] = std::max(w[i], Width(CellAt(row, i)));
  }
  if (width <= 0 || n == 0) return w;

  // Two lead cells plus two between neighbours. The return above for no columns also keeps the
  // unsigned n - 1 from wrapping round.
  int total = 2 + 2 * static_cast<int>(n - 1);
  for (int x : w) total += x;
  while (total > width) {
    size_t widest = n;
    for (size_t i = 0; i < n; ++i) {
      const int floor = columns[i].min > 0 ? columns[i].min : 6;
      // The strict comparison keeps the leftmost of equally wide columns. For example, widths 10
      // and 10 at width 23 total 24, so one step gives 9 and 10.
      if (w[i] > floor && (widest == n || w[i] > w[widest])) widest = i;
    }
    if (widest == n) break;  // every column is at its floor: the table stays too wide
    --w[widest];
    --total;
  }
  return w;
}

std::string FitCell(const Column& col, std::string_view text, int width, bool honour_right) {
  std::string cut = col.mid ? Middle(text, width) : Truncate(text, width);
  // Truncating may leave a text one cell short when a wide character does not fit; the padding
  // makes up for it.
  return honour_right && col.right ? PadLeft(cut, width) : Pad(cut, width);
}

std::vector<std::string> Table::Lines(const Painter& p, int width) const {
  std::vector<std::string> out;
  TitleLine(p, title, count, out);
  const std::vector<int> w = Widths(width);

  std::vector<std::string> header;
  for (size_t i = 0; i < columns.size(); ++i) {
    header.push_back(FitCell(columns[i], blocks_util::Upper(columns[i].title), w[i], true));
  }
  out.push_back("  " + p.Faint(TrimRightSpaces(blocks_util::Join(header, "  "))));

  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string fitted = FitCell(columns[i], CellAt(rows[r], i), w[i], true);
      // The painter gets text already cut and padded, so whatever it adds must not take up cells
      // of its own or the columns shift.
      cells.push_back(cell ? cell(p, static_cast<int>(r), static_cast<int>(i), fitted)
                           : p.Text(fitted));
    }
    out.push_back(TrimRightSpaces("  " + blocks_util::Join(cells, "  ")));
  }
  FooterLines(p, footer, width, out);
  return out;
}

std::vector<std::string> WrapTable::Lines(const Painter& p, int width) const {
  std::vector<std::string> out;
  if (columns.empty()) return out;

  const size_t fixed_n = columns.size() - 1;
  const std::vector<Column> fixed(columns.begin(), columns.begin() + static_cast<long>(fixed_n));
  std::vector<std::vector<std::string>> fixed_rows;
  for (const auto& row : rows) {
    // The min keeps the end of the copied range inside a short row.
    fixed_rows.emplace_back(row.begin(), row.begin() + static_cast<long>(std::min(row.size(), fixed_n)));
  }
  // Leave the wrapping column a third of the width, and at least 28 cells.
  int budget = width;
  // At width 100 this gives 100 - 33 - 2 = 65, at 60 it gives 60 - 28 - 2 = 30, and at 40 the
  // lower bound of 20 applies.
  if (width > 0) budget = std::max(width - std::max(width / 3, 28) - 2, 20);
  const std::vector<int> w = ColumnWidths(fixed, fixed_rows, budget);

  // v is the cell where the last column starts: the lead of two, then each fixed column with its
  // gap.
  int v = 2;
  for (int x : w) v += x + 2;
  // On a narrow width the bound of 16 wins and lines run past it: with v = 12 at width 20 they may
  // reach 28 cells.
  const int wrap_width = width > 0 ? std::max(16, width - v) : 0;

  TitleLine(p, title, count, out);

  std::vector<std::string> header;
  for (size_t i = 0; i < fixed_n; ++i) {
    header.push_back(FitCell(fixed[i], blocks_util::Upper(fixed[i].title), w[i], false));
  }
  header.push_back(blocks_util::Upper(columns.back().title));
  out.push_back("  " + p.Faint(TrimRightSpaces(blocks_util::Join(header, "  "))));

  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line = "  ";
    for (size_t i = 0; i < fixed_n; ++i) {
      std::string fitted = FitCell(fixed[i], CellAt(rows[r], i), w[i], false);
      if (cell) {
        line += cell(p, static_cast<int>(r), static_cast<int>(i), fitted);
      } else {
        line += i == 0 ? p.Strong(fitted) : p.Text(fitted);
      }
      line += "  ";
    }
    // Line feeds are kept here so that Wrap can start a new line at them.
    const std::vector<std::string> wrapped = Wrap(CellAt(rows[r], fixed_n, true), wrap_width);
    // The first wrapped line shares the row's line, so Wrap must return at least one line even for
    // an empty cell.
    out.push_back(TrimRightSpaces(line + p.Muted(wrapped[0])));
    for (size_t k = 1; k < wrapped.size(); ++k) {
      out.push_back(Spaces(v) + p.Muted(wrapped[k]));
    }
  }
  FooterLines(p, footer, width, out);
  return out;
}

}  // namespace ui
