// Styles for blocks of text: colours and attributes (over theme's colours and colour
// profiles), padding, margins, rounded borders, fixed and maximum widths and a fixed
// height; and the joining of blocks side by side or one under the other.
//
// A block is a text of lines. Widths are display widths (see text.h). The layout of
// Render, from the inside out: the text is wrapped to the width less the padding, the
// lines are padded to the block's width, the padding goes around them, then the
// height is made up with empty rows, then the border, then the margin; a maximum
// width finally cuts every line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "theme/style.h"

namespace termui {

struct Sides {
  bool top = true, right = true, bottom = true, left = true;
};

class Style {
 public:
  Style() = default;
  // The colours, bold and reverse video of a theme style.
  explicit Style(const theme::Style& s);

  // "#RRGGBB"; anything else is no colour.
  Style& Foreground(std::string_view hex);
  Style& Background(std::string_view hex);
  Style& Foreground(theme::TermColor c) { fg_ = c; return *this; }
  Style& Background(theme::TermColor c) { bg_ = c; return *this; }
  Style& Bold(bool on = true) { bold_ = on; return *this; }
  Style& Underline(bool on = true) { underline_ = on; return *this; }
  Style& Reverse(bool on = true) { reverse_ = on; return *this; }
  Style& Faint(bool on = true) { faint_ = on; return *this; }

  // Padding and margin in cells, CSS order: all; vertical and horizontal; or top,
  // right, bottom, left.
  Style& Padding(int all) { return Padding(all, all, all, all); }
  Style& Padding(int v, int h) { return Padding(v, h, v, h); }
  Style& Padding(int top, int right, int bottom, int left);
  Style& Margin(int all) { return Margin(all, all, all, all); }
  Style& Margin(int v, int h) { return Margin(v, h, v, h); }
  Style& Margin(int top, int right, int bottom, int left);

  // A rounded border (╭╮╰╯─│) on the chosen sides, in its own colour.
  Style& Border(Sides sides = {});
  Style& BorderForeground(std::string_view hex);

  // The block's width inside the border, padding included: shorter lines are padded,
  // longer ones wrapped at spaces, a word longer than the line broken. 0: as wide as
  // the widest line.
  Style& Width(int w) { width_ = w; return *this; }
  // Every line of the finished block cut to this many cells, without a mark. 0: none.
  Style& MaxWidth(int w) { max_width_ = w; return *this; }
  // At least this many rows inside the border, padding included, made up with empty
  // rows below the text. 0: as many as the text has.
  Style& Height(int h) { height_ = h; return *this; }

  // The profile colours are written for; by default theme::CurrentProfile().
  Style& Profile(theme::Profile p) { profile_ = p; has_profile_ = true; return *this; }

  // The text laid out and painted. An empty text is an empty block (one empty line,
  // then padding, border and margin around it).
  std::string Render(std::string_view text) const;

  // The SGR sequence that starts this style's colours and attributes; empty when it
  // sets none or the profile is Ascii.
  std::string Sequence() const;
  // Only the text painted (no layout); every line on its own.
  std::string Paint(std::string_view text) const;

 private:
  theme::Profile profile() const;
  std::string BgSequence() const;

  theme::TermColor fg_, bg_, border_fg_;
  bool bold_ = false, underline_ = false, reverse_ = false, faint_ = false;
  int pad_[4] = {0, 0, 0, 0};
  int margin_[4] = {0, 0, 0, 0};
  bool border_ = false;
  Sides sides_;
  int width_ = 0, max_width_ = 0, height_ = 0;
  theme::Profile profile_ = theme::Profile::Ascii;
  bool has_profile_ = false;
};

// Blocks one under the other, each line padded to the widest block (left-aligned).
std::string JoinVertical(const std::vector<std::string>& blocks);
// Blocks side by side, top-aligned: each block's lines padded to its width, shorter
// blocks made up with empty rows.
std::string JoinHorizontal(const std::vector<std::string>& blocks);

// The lines of s word-wrapped to `width` cells: breaks at spaces, a word longer than
// the width broken wherever it must. Escape sequences count nothing.
std::vector<std::string> WrapLines(std::string_view s, int width);

}  // namespace termui
