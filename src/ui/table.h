// Tables: rows of cells under upper-case column titles. `Table` cuts its cells to fit;
// `WrapTable` cuts all but its last column, which wraps over several lines. Both fit
// the width by narrowing the widest column one cell at a time, never below its floor.
// Lines start with two spaces and columns are two spaces apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/painter.h"

namespace ui {

struct Column {
  std::string title{};
  bool mid = false;    // shorten long values in the middle (identifiers, paths)
  bool right = false;  // right-align (numbers); honoured by Table only
  int min = 0;         // the narrowest the column may get; zero or less means 6
};

// Paints one cell: (painter, row index, column index, text already cut and padded).
using CellFn = std::function<std::string(const Painter&, int row, int col, std::string_view)>;

// Column widths for `columns` and `rows` fitted to `width` (no limit at zero or less):
// each column's natural width is its widest title or cell; while the table is too
// wide the widest column above its floor (the leftmost on a tie) loses one cell.
std::vector<int> ColumnWidths(const std::vector<Column>& columns,
                              const std::vector<std::vector<std::string>>& rows, int width);

// A cell's text as one line: a carriage return, a line feed or a tab from outside never
// starts a new line nor joins two words; each (a "\r\n" pair as one) is a blank. With
// keep_line_feeds (the wrapping column, whose lines continue under it) a line feed
// stays and a carriage return alone still becomes a blank.
std::string CellText(std::string_view text, bool keep_line_feeds = false);

// A cell's text cut to `width` (in the middle for a mid column) and padded to it (on
// the left for a right-aligned column when `honour_right`).
std::string FitCell(const Column& col, std::string_view text, int width, bool honour_right);

struct Table {
  std::string title{};   // optional bold title line
  std::string count{};   // faint text after the title (typically the row count)
  std::vector<Column> columns{};
  std::vector<std::vector<std::string>> rows{};  // short rows have empty cells at the end
  std::string footer{};  // optional faint last line
  CellFn cell{};         // optional cell painter; default: text

  std::vector<std::string> Lines(const Painter& p, int width) const;
  std::vector<int> Widths(int width) const { return ColumnWidths(columns, rows, width); }
};

struct WrapTable {
  std::string title{};
  std::string count{};
  std::vector<Column> columns{};
  std::vector<std::vector<std::string>> rows{};
  std::string footer{};
  CellFn cell{};  // paints the fixed columns only; default: first strong, others text

  std::vector<std::string> Lines(const Painter& p, int width) const;
};

}  // namespace ui
