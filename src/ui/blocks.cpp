/*
 * Turns blocks of text into painted terminal lines. A block's Lines method takes a Painter and a
 * width in columns, and the arithmetic here treats a width of zero or less as unlimited. Text is
 * cut, padded and wrapped before it is painted, so the sums work on plain text. Doc puts blocks
 * together: it lines up the labels of its sections, drops blocks that give no lines and puts one
 * blank line between the rest. TrySplit stands apart and sorts raw text into commands and prose.
 */
#include "ui/blocks.h"

#include <algorithm>
#include <array>

#include "ui/blocks_util.h"
#include "ui/textfmt.h"

namespace ui {

using blocks_util::HasPrefix;
using blocks_util::Spaces;
using blocks_util::TrimRightSpaces;
using blocks_util::TrimSpace;
using theme::Token;

namespace {

// The width that a paragraph is wrapped to: max_width caps it, and also applies when
// the width is unlimited.
int EffectiveWidth(int max_width, int width) {
  // With a cap of 72, a width of 100 or 0 gives 72 and a width of 50 stays 50. A cap of 0 leaves
  // the width as it is.
  if (max_width > 0 && (width <= 0 || width > max_width)) return max_width;
  return width;
}

// Dot or mark, the state in bold and the muted detail cut to what is left of the width.
std::vector<std::string> StateLine(const std::string& glyph, const Painter& p, int width,
                                   const std::string& state, const std::string& detail) {
  std::string line = glyph + " " + p.Strong(state);
  if (!detail.empty()) {
    std::string d = detail;
    // The first 2 is the glyph and its space, the last 2 the gap before the detail. A width of 40
    // and a state of 10 columns leave 26. The glyph is counted as one column.
    if (width > 0) d = Truncate(detail, width - (2 + Width(state)) - 2);
    line += "  " + p.Muted(d);
  }
  return {line};
}

std::string Code(const Painter& p, std::string_view s) { return p.Paint(Token::Key, false, s); }

}  // namespace

std::vector<std::string> Status::Lines(const Painter& p, int width) const {
  return StateLine(p.Dot(level), p, width, state, detail);
}

std::vector<std::string> Outcome::Lines(const Painter& p, int width) const {
  return StateLine(p.Mark(level), p, width, state, detail);
}

std::vector<std::string> Title::Lines(const Painter& p, int width) const {
  std::vector<std::string> out;
  std::string line = p.Strong(text);
  if (!detail.empty()) {
    std::string d = width > 0 ? Truncate(detail, width - Width(text) - 2) : detail;
    line += "  " + p.Muted(d);
  }
  out.push_back(std::move(line));
  if (!facts.empty()) out.push_back(p.Faint(Truncate(facts, width)));
  return out;
}

int Section::LabelWidth() const {
  int w = 0;
  for (const Row& r : rows) w = std::max(w, Width(r.label));
  return w;
}

std::vector<std::string> Section::Lines(const Painter& p, int width) const {
  std::vector<std::string> out;
  if (title.empty() && rows.empty()) return out;
  if (!title.empty()) out.push_back(p.Label(title));
  // label_width can only widen the column. Doc sets it to line up several sections.
  const int label_col = std::max(LabelWidth(), label_width);

  for (const Row& row : rows) {
    // A row with a mark but no label is a bullet: it skips the label column and starts after the
    // indent of two.
    const bool bulleted = row.label.empty() && row.has_mark;
    const int lead = bulleted ? 2 : 2 + label_col + 3;
    // With labels of 8 the lead is 13, so a width of 40 leaves 27 for the value, or 25 beside a
    // mark. The floor of 12 keeps values readable on narrow screens, where lines may then exceed
    // the width.
    const int value_col = width <= 0 ? 0 : std::max(width - lead, 12);
    const int value_width = row.has_mark ? value_col - 2 : value_col;

    std::vector<std::string> values;
    if (row.value.empty()) {
      // An empty value still gives one line, so the label and mark are drawn and values.back()
      // below has an element.
      values.emplace_back();
    } else if (row.path) {
      values.push_back(FitPath(row.value, value_width));
    } else {
      values = Wrap(row.value, value_width);
    }

    std::string note;
    if (!row.note.empty()) {
      // The note shares the last value line after one space. With 25 columns and a last line of
      // 14, room is 10: a note of 8 fits whole and one of 20 is cut to 10. With room of 6 or less,
      // a note that does not fit is dropped.
      const int room = value_width - Width(values.back()) - 1;
      if (value_col == 0 || room >= Width(row.note)) {
        note = row.note;
      } else if (room > 6) {
        note = Truncate(row.note, room);
      }
    }

    std::string first = "  ";
    if (!bulleted) first += p.Muted(Pad(row.label, label_col)) + "   ";
    if (row.has_mark) first += p.Mark(row.mark) + " ";
    // Matches the width of the first line's prefix, so wrapped lines start under the value and not
    // under its mark.
    const std::string indent = Spaces(lead + (row.has_mark ? 2 : 0));
    for (size_t i = 0; i < values.size(); ++i) {
      std::string line = i == 0 ? first : indent;
      line += row.strong ? p.Strong(values[i]) : p.Text(values[i]);
      if (i + 1 == values.size() && !note.empty()) line += " " + p.Faint(note);
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::vector<std::string> Para::Lines(const Painter& p, int width) const {
  std::vector<std::string> out;
  for (const std::string& line : Wrap(TrimSpace(text), EffectiveWidth(max_width, width))) {
    out.push_back(muted ? p.Muted(line) : p.Text(line));
  }
  return out;
}

std::vector<std::string> Hint::Lines(const Painter& p, int width) const {
  // Returning no lines, rather than an empty one, lets Doc leave out the block and its separator.
  if (text.empty()) return {};
  return {p.Faint(Truncate(text, width))};
}

// The width is ignored on purpose of layout: commands and comments are never cut here, so long
// ones run past the edge.
std::vector<std::string> TryList::Lines(const Painter& p, int /*width*/) const {
  std::vector<std::string> out;
  if (items.empty()) return out;
  out.push_back(p.Label(title.empty() ? "Try" : title));
  int cmd_width = 0;
  for (const Try& t : items) cmd_width = std::max(cmd_width, Width(t.cmd));
  for (const Try& t : items) {
    std::string line = "  " + p.Text(Pad(t.cmd, cmd_width));
    if (!t.comment.empty()) line += "   " + p.Faint("# " + t.comment);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> Heading::Lines(const Painter& p, int width) const {
  std::vector<std::string> out{p.Strong(text)};
  if (!lead.empty()) {
    for (const std::string& line : Wrap(lead, EffectiveWidth(max_width, width))) {
      out.push_back(p.Muted(line));
    }
  }
  return out;
}

std::vector<std::string> CodeBlock::Lines(const Painter& p, int width) const {
  std::vector<std::string> out;
  for (const std::string& entry : lines) {
    out.push_back("    " + Code(p, width > 0 ? Truncate(entry, width - 4) : entry));
  }
  return out;
}

std::vector<std::string> Examples::Lines(const Painter& p, int width) const {
  std::vector<std::string> out;
  if (items.empty()) return out;
  out.push_back(p.Label(title.empty() ? "Try" : title));
  int cmd_width = 0;
  for (const Example& e : items) cmd_width = std::max(cmd_width, Width(e.cmd));

  for (size_t i = 0; i < items.size(); ++i) {
    const Example& e = items[i];
    std::string prefix = "  ";
    int prefix_width = 2;
    // A numbered prefix counts as six columns: two spaces, three for the chip and one space.
    if (numbered) {
      // Chips for 1 to 9; later items are indented as far, so commands stay aligned.
      prefix = i < 9 ? "  " + p.Chip(std::string(1, static_cast<char>('1' + i))) + " "
                     : Spaces(6);
      prefix_width = 6;
    }
    std::string cmd;
    // Commands are padded to a common column only if at least 8 columns remain for a comment. With
    // a prefix of 6 and commands of 30, a width of 80 leaves 39 and pads. A width of 45 leaves 4,
    // so the command is cut to 37 instead.
    if (width <= 0 || (!e.comment.empty() && width - prefix_width - cmd_width - 5 >= 8)) {
      cmd = Pad(e.cmd, cmd_width);
    } else {
      cmd = Truncate(e.cmd, width - prefix_width - 2);
    }
    std::string line = prefix + Code(p, cmd);
    const int so_far = prefix_width + Width(cmd);
    if (!e.comment.empty()) {
      const int room = width - so_far - 3;
      // A comment is shown if it fits whole or if at least 8 columns are left to cut it to.
      // Otherwise it is left out.
      if (width <= 0 || width >= so_far + Width(e.comment) + 3 || room >= 8) {
        line += "   " + p.Faint(width > 0 ? Truncate(e.comment, room) : e.comment);
      }
    }
    out.push_back(TrimRightSpaces(std::move(line)));
  }
  return out;
}

std::vector<std::string> Labelled::Lines(const Painter& p, int width) const {
  std::string up = p.Label(label);
  std::string t = width > 0 ? Truncate(text, width - Width(up) - 2) : text;
  return {up + "  " + p.Muted(t)};
}

std::vector<std::string> Static::Lines(const Painter& /*p*/, int /*width*/) const {
  return lines;
}

// ---- Prose ----

namespace {

// The flag sits on each character, not on the word, because one word can mix both, such as a code
// span followed by a comma.
struct StyledRune {
  char32_t r;
  bool code;
};

using StyledWord = std::vector<StyledRune>;

int WordWidth(const StyledWord& w) {
  int n = 0;
  for (const StyledRune& sr : w) n += blocks_util::RuneWidth(sr.r);
  return n;
}

// Muted prose drops the difference between code and text. Otherwise neighbours with the same flag
// are joined and painted as one run.
std::string PaintProseLine(const Painter& p, const std::vector<StyledRune>& line, bool muted) {
  if (muted) {
    std::string plain;
    for (const StyledRune& sr : line) plain += blocks_util::Utf8(sr.r);
    return p.Muted(plain);
  }
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const bool code = line[i].code;
    std::string run;
    while (i < line.size() && line[i].code == code) run += blocks_util::Utf8(line[i++].r);
    out += code ? Code(p, run) : p.Text(run);
  }
  return out;
}

}  // namespace

std::vector<std::string> Prose::Lines(const Painter& p, int width) const {
  const int w = EffectiveWidth(max_width, width);
  std::vector<std::string> out;
  const std::string body = TrimSpace(text);
  if (body.empty()) return out;

  for (const std::string& para : blocks_util::Split(body, "\n\n")) {
    std::vector<StyledWord> words;
    StyledWord cur_word;
    // The flag starts afresh in each paragraph, so an unclosed backtick cannot turn the following
    // ones into code. It does last across spaces, which allows spans of several words.
    bool code = false;
    for (char32_t r : blocks_util::Runes(para)) {
      if (r == U'`') {
        code = !code;
        continue;
      }
      if (r == U' ' || r == U'\t' || r == U'\n' || r == U'\r') {
        // The clear is needed because a moved-from vector has no guaranteed content, and the next
        // word must start empty.
        if (!cur_word.empty()) words.push_back(std::move(cur_word)), cur_word.clear();
        continue;
      }
      cur_word.push_back({r, code});
    }
    if (!cur_word.empty()) words.push_back(std::move(cur_word));

    std::vector<StyledRune> line;
    int line_width = 0;
    for (const StyledWord& word : words) {
      const int ww = WordWidth(word);
      // The 1 is the gap before the word. At a width of 20, a line of 14 takes a word of 5 but not
      // one of 6. A word wider than the limit gets a line of its own, uncut.
      if (!line.empty() && w > 0 && line_width + 1 + ww > w) {
        out.push_back(PaintProseLine(p, line, muted));
        line.clear();
        line_width = 0;
      }
      if (!line.empty()) {
        // The gap inside a code span belongs to the code.
        line.push_back({U' ', line.back().code && word.front().code});
        line_width += 1;
      }
      line.insert(line.end(), word.begin(), word.end());
      line_width += ww;
    }
    if (!line.empty()) out.push_back(PaintProseLine(p, line, muted));
    // Puts a blank line after each paragraph. The loop at the end removes those left after the
    // last one.
    if (!out.empty()) out.emplace_back();
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// ---- Doc ----

std::vector<std::string> Doc::Lines(const Painter& p, int width) const {
  int widest = 0;
  for (const Block& b : blocks) {
    if (const Section* s = b.As<Section>()) widest = std::max(widest, s->LabelWidth());
  }
  std::vector<std::string> out;
  bool any = false;
  for (const Block& b : blocks) {
    if (!b) continue;
    std::vector<std::string> lines;
    if (const Section* s = b.As<Section>()) {
      // The block is const, so a copy takes the shared label width. Sections with labels of 5 and
      // 9 columns then both use 9, and their values line up.
      Section raised = *s;
      raised.label_width = std::max(raised.label_width, widest);
      lines = raised.Lines(p, width);
    } else {
      lines = b.Lines(p, width);
    }
    // This comes before the separator is added, so a block that renders nothing leaves no double
    // blank line.
    if (lines.empty()) continue;
    if (any) out.emplace_back();
    any = true;
    out.insert(out.end(), std::make_move_iterator(lines.begin()),
               std::make_move_iterator(lines.end()));
  }
  return out;
}

std::string Doc::Render(const Painter& p, int width) const {
  return blocks_util::Join(Lines(p, width), "\n");
}

// ---- TrySplit ----

TrySplitResult TrySplit(std::string_view text) {
  // The trailing space makes each entry match a whole word: "go build" is a command, "gopher" is
  // not. A bare program name has no such space after trimming, so the one accepted alone is
  // compared separately below.
  static constexpr std::array<std::string_view, 8> kCommandStarts = {
      "tessarin ", "mkdir ", "rm ", "export ", "cd ", "brew ", "curl ", "go "};
  TrySplitResult out;
  for (const std::string& raw : blocks_util::Split(TrimSpace(text), "\n")) {
    std::string line = TrimSpace(raw);
    // The order matters: a line starting with "e.g. $ " loses both prefixes.
    if (HasPrefix(line, "e.g. ")) line.erase(0, 5);
    if (HasPrefix(line, "$ ")) line.erase(0, 2);
    if (line.empty()) continue;

    std::string cmd = line;
    std::string comment;
    // Splits at the first '#', so "cd /tmp # go there" gives "cd /tmp" and "go there". A line that
    // begins with '#' is not split and ends up as prose.
    if (size_t hash = line.find('#'); hash != std::string::npos && hash > 0) {
      cmd = TrimSpace(std::string_view(line).substr(0, hash));
      comment = TrimSpace(std::string_view(line).substr(hash + 1));
    }
    bool is_cmd = cmd == "tessarin";
    for (std::string_view start : kCommandStarts) is_cmd = is_cmd || HasPrefix(cmd, start);
    if (is_cmd) {
      out.tries.push_back({std::move(cmd), std::move(comment)});
    } else {
      // Prose keeps the whole line, including anything after a '#'.
      out.prose.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace ui
