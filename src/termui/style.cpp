/*
 * Turns text into painted, boxed blocks of terminal lines and joins finished blocks. The setters
 * only record settings; Render cleans the text, wraps or splits it, measures it and builds a list
 * of rows from the inside out. Rows stay separate until the end, so that borders and margins can
 * be added to each one. Every painted piece carries its own start sequence and reset, so pieces
 * can be put together without one's style running into the next. The join functions paint nothing
 * and only fill up with spaces.
 */
#include "termui/style.h"

#include <algorithm>

#include "lib/plaintext.h"
#include "lib/style_key.h"
#include "termui/text.h"

namespace termui {

namespace {

// The check comes before the cast: a negative count cast to size_t would ask for a huge string.
std::string Spaces(int n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Empty text gets no sequences at all, so a padding of 0 cells adds no bytes to a row.
std::string Painted(const std::string& seq, std::string_view text) {
  if (seq.empty() || text.empty()) return std::string(text);
  std::string out;
  const std::string& reset = lib::SgrReset();
  out.reserve(seq.size() + text.size() + reset.size());
  out += seq;
  out += text;
  out += reset;
  return out;
}

}  // namespace

Style::Style(const theme::Style& s) : fg_(s.fg), bg_(s.bg), bold_(s.bold), reverse_(s.reverse) {}

Style& Style::Foreground(std::string_view hex) {
  fg_ = theme::TermColor(hex);
  return *this;
}

Style& Style::Background(std::string_view hex) {
  bg_ = theme::TermColor(hex);
  return *this;
}

Style& Style::BorderForeground(std::string_view hex) {
  border_fg_ = theme::TermColor(hex);
  return *this;
}

Style& Style::Padding(int top, int right, int bottom, int left) {
  // Negative sizes become 0, so the width sums in Render never shrink. Render reads the slots by
  // the same order: 0 top, 1 right, 2 bottom, 3 left.
  pad_[0] = std::max(0, top);
  pad_[1] = std::max(0, right);
  pad_[2] = std::max(0, bottom);
  pad_[3] = std::max(0, left);
  return *this;
}

Style& Style::Margin(int top, int right, int bottom, int left) {
  margin_[0] = std::max(0, top);
  margin_[1] = std::max(0, right);
  margin_[2] = std::max(0, bottom);
  margin_[3] = std::max(0, left);
  return *this;
}

Style& Style::Border(Sides sides) {
  border_ = true;
  sides_ = sides;
  return *this;
}

// Unless one was set, the profile is asked for at each call, so a stored style is not tied to the
// profile in force when it was built.
theme::Profile Style::profile() const { return has_profile_ ? profile_ : theme::CurrentProfile(); }

std::string Style::Sequence() const {
  theme::Profile p = profile();
  std::string params;
  // Puts ';' only between parts that are there: bold with the colour "38;5;202" gives
  // "1;38;5;202", and bold alone gives "1".
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!params.empty()) params += ';';
    params += part;
  };
  // Without colour the attributes still show (an underline, a reversed chip).
  if (bold_) add("1");
  if (faint_) add("2");
  if (underline_) add("4");
  if (reverse_) add("7");
  add(fg_.FgParams(p));
  add(bg_.BgParams(p));
  if (params.empty()) return {};
  return lib::Sgr(params);
}

std::string Style::BgSequence() const {
  std::string params = bg_.BgParams(profile());
  if (params.empty()) return {};
  return lib::Sgr(params);
}

std::string Style::Paint(std::string_view given) const {
  const std::string cleaned = lib::KeyedText(given);
  const std::string_view text = cleaned;
  std::string seq = Sequence();
  if (seq.empty()) return cleaned;
  std::string out;
  bool first = true;
  // The newline is added outside the painted piece, so no style stays open across a line break.
  for (std::string_view line : Lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += Painted(seq, line);
  }
  return out;
}

std::string Style::Render(std::string_view given) const {
  // Sizes are measured on what the screen will show: a control or escape sequence
  // from outside (captured output, a name) neither counts nor survives.
  const std::string cleaned = lib::KeyedText(given);
  const std::string_view text = cleaned;
  // One cell is always left for the text, even when padding uses up the width: width 4 with 2
  // cells of padding on each side gives inner 1 and a block 5 wide. 0 means no fixed width.
  const int inner = width_ > 0 ? std::max(1, width_ - pad_[1] - pad_[3]) : 0;
  std::vector<std::string> lines;
  if (inner > 0) {
    lines = WrapLines(text, inner);
  } else {
    for (std::string_view l : Lines(text)) lines.emplace_back(l);
  }
  int content_w = inner;
  if (content_w == 0) {
    for (const auto& l : lines) content_w = std::max(content_w, termui::Width(l));
  }
  const std::string seq = Sequence();
  // Padding and fill are painted with the background alone, so an underline or reverse video
  // covers the text and not the empty cells around it.
  const std::string bg = BgSequence();
  const int block_w = content_w + pad_[1] + pad_[3];

  std::vector<std::string> rows;
  auto blank_row = [&] { return Painted(bg, Spaces(block_w)); };
  for (int i = 0; i < pad_[0]; ++i) rows.push_back(blank_row());
  for (const auto& l : lines) {
    std::string row = Painted(bg, Spaces(pad_[3]));
    row += Painted(seq, l);
    row += Painted(bg, Spaces(content_w - termui::Width(l) + pad_[1]));
    rows.push_back(std::move(row));
  }
  for (int i = 0; i < pad_[2]; ++i) rows.push_back(blank_row());
  while (height_ > 0 && static_cast<int>(rows.size()) < height_) rows.push_back(blank_row());

  // Follows the full row width through border and side margins, because the top and bottom margin
  // rows are made from it.
  int total_w = block_w;
  if (border_) {
    std::string bseq;
    if (std::string p = border_fg_.FgParams(profile()); !p.empty()) bseq = lib::Sgr(p);
    std::string left = sides_.left ? Painted(bseq, "│") : "";
    std::string right = sides_.right ? Painted(bseq, "│") : "";
    for (auto& r : rows) r = left + r + right;
    std::string rule = Repeat("─", block_w);
    if (sides_.top) {
      // A corner is drawn only where two chosen sides meet. Without a left side the rule starts
      // flush with the rows, which have no left bar either.
      rows.insert(rows.begin(), Painted(bseq, (sides_.left ? "╭" : "") + rule + (sides_.right ? "╮" : "")));
    }
    if (sides_.bottom) {
      rows.push_back(Painted(bseq, (sides_.left ? "╰" : "") + rule + (sides_.right ? "╯" : "")));
    }
    total_w += (sides_.left ? 1 : 0) + (sides_.right ? 1 : 0);
  }

  if (margin_[1] > 0 || margin_[3] > 0) {
    // Side margins go on before the top and bottom margin rows are added; those are built at the
    // full width already and would otherwise be widened twice.
    for (auto& r : rows) r = Spaces(margin_[3]) + r + Spaces(margin_[1]);
  }
  total_w += margin_[1] + margin_[3];
  for (int i = 0; i < margin_[0]; ++i) rows.insert(rows.begin(), Spaces(total_w));
  for (int i = 0; i < margin_[2]; ++i) rows.push_back(Spaces(total_w));

  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    // The cut comes last and counts border and margin too, so a narrow maximum can remove the
    // right border.
    out += max_width_ > 0 ? CutLine(rows[i], max_width_) : rows[i];
  }
  return out;
}

// Fills lines greedily. A line that fits is copied with its spacing; one that doesn't is taken
// apart at spaces, so runs of spaces in it shrink to one and leading ones go.
std::vector<std::string> WrapLines(std::string_view s, int width) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(s)) {
    if (width <= 0 || Width(line) <= width) {
      out.emplace_back(line);
      continue;
    }
    std::string cur;
    int cur_w = 0;
    auto flush = [&] {
      out.push_back(std::move(cur));
      cur.clear();
      cur_w = 0;
    };
    std::size_t i = 0;
    while (i <= line.size()) {
      std::size_t sp = line.find(' ', i);
      std::string_view word = line.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
      // One past the end stops the loop after the last word, since the loop condition still admits
      // line.size().
      i = sp == std::string_view::npos ? line.size() + 1 : sp + 1;
      if (word.empty()) continue;
      int w = Width(word);
      if (cur_w > 0 && cur_w + 1 + w <= width) {
        cur += ' ';
        cur += word;
        cur_w += 1 + w;
        continue;
      }
      if (cur_w > 0) flush();
      std::string rest(word);
      // SplitLine never gives an empty head for a non-empty word, so this ends even when one
      // character is wider than the width. For "abcdefghij" at width 4, "abcd" and "efgh" are
      // output and "ij" stays open for the next word to join.
      while (w > width) {
        auto [head, tail] = SplitLine(rest, width);
        out.push_back(std::move(head));
        rest = std::move(tail);
        w = Width(rest);
      }
      cur = std::move(rest);
      cur_w = w;
    }
    // Outputs the line still open. If nothing has been output yet, even an empty one goes out, so
    // the result has at least one line.
    if (!cur.empty() || out.empty()) flush();
  }
  return out;
}

std::string JoinVertical(const std::vector<std::string>& blocks) {
  int w = 0;
  // The widest block must be known before the first line is written, hence two passes.
  for (const auto& b : blocks) w = std::max(w, Width(b));
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    for (std::string_view l : Lines(b)) {
      if (!first) out += '\n';
      first = false;
      out += l;
      out += Spaces(w - Width(l));
    }
  }
  return out;
}

std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  // The cells are views into the strings of blocks, which stay in place for the whole call.
  std::vector<std::vector<std::string_view>> cols;
  std::vector<int> widths;
  std::size_t rows = 0;
  for (const auto& b : blocks) {
    cols.push_back(Lines(b));
    widths.push_back(Width(b));
    rows = std::max(rows, cols.back().size());
  }
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += '\n';
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // A block that has run out of lines gives an empty cell, filled to its full width so that
      // the blocks to its right stay aligned.
      std::string_view cell = r < cols[c].size() ? cols[c][r] : std::string_view();
      out += cell;
      out += Spaces(widths[c] - Width(cell));
    }
  }
  return out;
}

}  // namespace termui
