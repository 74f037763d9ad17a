// Small live indicators: the usage gauges block (billing meters with bars and
// percentages), sparklines and one-line gauges for narrow places, and the selectable
// list with a side pane of the full-screen interface's list screens.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ui/painter.h"
#include "ui/table.h"

namespace ui {

// One usage meter.
struct Meter {
  std::string label{};
  double used = 0;
  double limit = 0;
  std::string unit{};      // may be empty
  bool unlimited = false;  // the plan has no cap: the limit reads "unlimited"
  bool no_limit = false;   // there is no limit to show: only the used amount

  // used / limit · 100, not capped; 0 without a limit.
  double Pct() const;
};

struct MeterGroup {
  std::string title{};  // may be empty
  std::vector<Meter> meters{};
};

// The gauges block: per group a label, then one aligned row per meter with a bar in
// the level colour (accent, warn from 75 %, err from 95 %) and the percentage.
struct Gauges {
  std::vector<MeterGroup> groups{};
  int bar_width = 0;  // below 1 means 30

  std::vector<std::string> Lines(const Painter& p, int width) const;
};

// "<1%" for a share above 0 and below 1, else the rounded percentage and "%".
std::string PctText(double pct);

// The last `width` values as levels ▁ to █ between lo and hi, right-aligned in exactly
// `width` characters; a value that is not a number, or an empty range, reads ▅.
std::string Sparkline(const std::vector<double>& values, int width, double lo, double hi);

// The range of the values, widened around its middle to at least `min_span`.
std::pair<double, double> SparkRange(const std::vector<double>& values, double min_span);

// An n-cell gauge: (filled "█" cells, empty "░" cells); two empty texts without a
// limit. A small share may fill no cell.
std::pair<std::string, std::string> Gauge(int n, double used, double limit);

// A selectable list: column-fitted rows under a faint header, the cursor row marked
// with "›" and its first cell bold.
struct PickList {
  std::vector<Column> columns{};
  std::vector<std::vector<std::string>> rows{};
  int cursor = 0;  // a cursor outside the rows highlights none
  CellFn cell{};   // paints the cells of rows other than the cursor's

  std::vector<std::string> Lines(const Painter& p, int width) const;
  // The width that shows every cell whole.
  int WidthNeeded() const;
};

// Two columns of lines side by side: the left padded to `left_width`, then a faint
// "│" separator and the right; as many lines as the longer side.
std::vector<std::string> SplitPane(const std::vector<std::string>& left,
                                   const std::vector<std::string>& right, int left_width,
                                   const Painter& p);

}  // namespace ui
