/*
 * Draws usage meters, sparklines, a selectable table and side-by-side panes as lines of text.
 * Gauges::Lines goes over the meters twice, first to find the widest cells across all groups and
 * then to draw, with CellsOf supplying the same texts both times. ClampCells keeps bar lengths and
 * sparkline levels within range. The table fits its text before painting it, so paint does not
 * affect the columns.
 */
#include "ui/gauge.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ui/blocks_util.h"
#include "ui/textfmt.h"

namespace ui {

using blocks_util::Repeat;
using blocks_util::TrimRightSpaces;

namespace {

// A count of cells from a share, clamped to 0..n before it becomes an integer so that
// an infinite or missing value cannot overflow.
int ClampCells(double x, int n) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= n) return n;
  return static_cast<int>(x);
}

struct MeterCells {
  std::string label;
  std::string used;
  std::string limit;
};

// The unit appears once: after the limit when there is one, after the amount when there is none,
// and not at all for an unlimited meter. An empty limit cell tells Gauges::Lines to print the
// amount alone.
MeterCells CellsOf(const Meter& m) {
  MeterCells c{m.label, Num(m.used), ""};
  if (m.unlimited) {
    c.limit = "unlimited";
  } else if (!m.no_limit) {
    c.limit = Num(m.limit);
  }
  if (!m.unit.empty()) {
    if (!c.limit.empty() && !m.unlimited) {
      c.limit += " " + m.unit;
    } else if (c.limit.empty()) {
      c.used += " " + m.unit;
    }
  }
  return c;
}

}  // namespace

double Meter::Pct() const {
  // Without a positive limit there is nothing to divide by, so the share is 0. Otherwise it may
  // exceed 100; only the bar is clamped, not the printed percentage.
  if (unlimited || no_limit || limit <= 0) return 0;
  return used / limit * 100;
}

std::string PctText(double pct) {
  // A share of 0.4 would otherwise round to "0%" and look like no use at all.
  if (pct > 0 && pct < 1) return "<1%";
  if (std::isnan(pct)) return "0%";
  // Adding 0 turns a negative zero into 0, so -0.7 reads "0%", not "-0%".
  return fmt::format("{:.0f}%", std::trunc(pct + 0.5) + 0.0);
}

std::vector<std::string> Gauges::Lines(const Painter& p, int width) const {
  int lw = 0, uw = 0, mw = 0;
  for (const MeterGroup& g : groups) {
    for (const Meter& m : g.meters) {
      MeterCells c = CellsOf(m);
      lw = std::max(lw, Width(c.label));
      uw = std::max(uw, Width(c.used));
      mw = std::max(mw, Width(c.limit));
    }
  }
  // 16 cells of fixed gaps: 2 + 3 before the amounts, " / ", 2 + 2 around the bar and
  // 4 for the percentage.
  int bar = bar_width < 1 ? 30 : bar_width;
  // With cells of 10, 5 and 8 at width 60, 60 - (23 + 16) = 21 cells remain, so a bar of 30
  // shrinks to 21. The result can be negative; bars under 8 cells are left out below.
  if (width > 0 && width - (lw + uw + mw + 16) < bar) bar = width - (lw + uw + mw + 16);

  std::vector<std::string> out;
  for (const MeterGroup& g : groups) {
    std::vector<std::string> lines;
    if (!g.title.empty()) lines.push_back(p.Label(g.title));
    for (const Meter& m : g.meters) {
      MeterCells c = CellsOf(m);
      std::string line = "  " + p.Muted(Pad(c.label, lw)) + "   ";
      if (c.limit.empty()) {
        line += p.Strong(c.used);
      } else if (m.unlimited) {
        line += p.Strong(PadLeft(c.used, uw)) + p.Faint(" / ") + p.Muted("unlimited");
      } else {
        line += p.Strong(PadLeft(c.used, uw)) + p.Faint(" / ") + p.Text(Pad(c.limit, mw));
        double pct = m.Pct();
        if (std::isnan(pct)) pct = 0;
        // One choice colours both the bar and the percentage: error from 95, warning from 75,
        // accent below that.
        auto level = pct >= 95 ? &Painter::Err : pct >= 75 ? &Painter::Warn : &Painter::Accent;
        if (bar >= 8) {
          int k = ClampCells(std::floor(pct / 100 * bar + 0.5), bar);
          // 1% of a 30-cell bar rounds to 0 cells, so any use above zero is raised to one.
          if (pct > 0) k = std::max(k, 1);
          line += "  " + (p.*level)(Repeat("█", k)) + p.Faint(Repeat("░", bar - k));
        }
        std::string pt = PadLeft(PctText(pct), 4);
        line += "  " + (pct <= 0 ? p.Faint(pt) : (p.*level)(pt));
      }
      lines.push_back(std::move(line));
    }
    // A group with neither title nor meters adds nothing, not even the blank line between groups.
    if (lines.empty()) continue;
    if (!out.empty()) out.emplace_back();
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

std::string Sparkline(const std::vector<double>& values, int width, double lo, double hi) {
  static constexpr const char* kLevels[8] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (width < 1) return {};
  // Only the newest values that fit are drawn, against the right edge: three values at width 5
  // follow two spaces.
  const size_t n = std::min(static_cast<size_t>(width), values.size());
  std::string out(static_cast<size_t>(width) - n, ' ');
  const double span = hi - lo;
  for (size_t i = values.size() - n; i < values.size(); ++i) {
    const double v = values[i];
    // The middle level stands for a value that cannot be placed, because the range is flat or the
    // value is not a number. With a range of 0 to 10, the value 5 gives 3.5, which rounds to level
    // 4. Values outside the range stop at the lowest or highest bar.
    int level = 4;
    if (span > 0 && !std::isnan(v)) {
      const double x = std::round((v - lo) / span * 7);
      level = std::isnan(x) ? 4 : ClampCells(x, 7);
    }
    out += kLevels[level];
  }
  return out;
}

std::pair<double, double> SparkRange(const std::vector<double>& values, double min_span) {
  if (values.empty()) return {0, 0};
  auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
  const double lo = *lo_it, hi = *hi_it;
  // Widening around the middle keeps small changes from filling the full height: values from 49 to
  // 51 with a minimum span of 10 give 45 to 55.
  if (min_span > hi - lo) {
    const double mid = (lo + hi) / 2;
    return {mid - min_span / 2, mid + min_span / 2};
  }
  return {lo, hi};
}

std::pair<std::string, std::string> Gauge(int n, double used, double limit) {
  if (limit <= 0 || n < 1) return {"", ""};
  // Both parts always add up to n cells: 3 of 4 on 10 cells gives 7.5, rounded to 8 full and 2
  // empty.
  const int k = ClampCells(std::round(used / limit * n), n);
  return {Repeat("█", k), Repeat("░", n - k)};
}

std::vector<std::string> PickList::Lines(const Painter& p, int width) const {
  const std::vector<int> w = ColumnWidths(columns, rows, width);
  std::vector<std::string> out;

  std::vector<std::string> header;
  for (size_t i = 0; i < columns.size(); ++i) {
    header.push_back(FitCell(columns[i], blocks_util::Upper(columns[i].title), w[i], true));
  }
  out.push_back("  " + p.Faint(TrimRightSpaces(blocks_util::Join(header, "  "))));

  for (size_t j = 0; j < rows.size(); ++j) {
    const bool at_cursor = cursor >= 0 && static_cast<size_t>(cursor) == j;
    std::vector<std::string> cells;
    for (size_t i = 0; i < columns.size(); ++i) {
      // A row shorter than the columns is filled with empty cells.
      const std::string text = i < rows[j].size() ? rows[j][i] : std::string();
      std::string fitted = FitCell(columns[i], text, w[i], true);
      // The cursor's row is checked first, so its colours override the cell callback.
      if (at_cursor) {
        cells.push_back(i == 0 ? p.Strong(fitted) : p.Text(fitted));
      } else if (cell) {
        cells.push_back(cell(p, static_cast<int>(j), static_cast<int>(i), fitted));
      } else {
        cells.push_back(i == 0 ? p.Text(fitted) : p.Muted(fitted));
      }
    }
    const std::string lead = at_cursor ? p.Accent("›") + " " : "  ";
    out.push_back(TrimRightSpaces(lead + blocks_util::Join(cells, "  ")));
  }
  return out;
}

int PickList::WidthNeeded() const {
  int total = 0;
  // The 2 added to each column covers the lead before the first and the gap before the others:
  // widths 5 and 8 need 17.
  for (int x : ColumnWidths(columns, rows, 0)) total += x + 2;
  return total;
}

std::vector<std::string> SplitPane(const std::vector<std::string>& left,
                                   const std::vector<std::string>& right, int left_width,
                                   const Painter& p) {
  // The separator is four cells wide, so right-hand text starts at left_width + 4 as long as the
  // left line fits.
  const std::string sep = " " + p.Faint("│") + "  ";
  const size_t n = std::max(left.size(), right.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string l = i < left.size() ? left[i] : std::string();
    std::string r = i < right.size() ? right[i] : std::string();
    out.push_back(TrimRightSpaces(Pad(l, left_width) + sep + r));
  }
  return out;
}

}  // namespace ui
