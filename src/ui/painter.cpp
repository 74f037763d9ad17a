/*
 * Builds the styled strings the UI prints. The shorthands, dots and marks go through Paint, which
 * strips the text to plain characters and then lays one style around it. The chips build a style
 * of their own, with a background, after the same cleaning. Every render asks Depth() for the
 * colour depth at the moment of the call, so output can change between two calls on one painter.
 */
#include "ui/painter.h"

#include "lib/plaintext.h"
#include "lib/text.h"

namespace ui {

using theme::Style;
using theme::Token;

namespace {

// Works rune by rune so that letters of several bytes are mapped too: "menü" gives "MENÜ".
std::string Upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const lib::DecodedRune d = lib::DecodeRune(s.substr(i));
    // Both tests are needed: an error rune wider than one byte was properly encoded text and goes
    // through the other branch.
    if (d.rune == lib::kRuneError && d.width == 1) {
      out += s[i];  // not UTF-8: keep the byte as it is
    } else {
      lib::AppendRune(out, lib::ToUpperRune(d.rune));
    }
    i += d.width;
  }
  return out;
}

// The views point at string literals, so a LevelLook can be returned and copied freely.
struct LevelLook {
  std::string_view dot;
  Token dot_token;
  std::string_view mark;
  Token mark_token;
};

// None and values outside the enum, such as 5 or -1, all reach the last return.
LevelLook Look(Level level) {
  switch (level) {
    case Level::OK:
      return {"●", Token::OK, "✓", Token::OK};
    case Level::Warn:
      return {"●", Token::Warn, "!", Token::Warn};
    case Level::Err:
      return {"●", Token::Err, "✗", Token::Err};
    case Level::Info:
      return {"●", Token::Info, "·", Token::Info};
    case Level::None:
      break;
  }
  return {"○", Token::Muted, "·", Token::Faint};
}

}  // namespace

std::string Painter::Paint(Token token, bool bold, std::string_view text) const {
  // What is painted is plain text: a style or control sequence inside it (a name from
  // outside, a reply) goes before the program's own style is laid around it.
  std::string plain = lib::PlainText(text);
  std::string_view s = plain;
  // Tested after cleaning, so text made only of control sequences also gives an empty string
  // instead of a style around nothing.
  if (s.empty()) return {};
  if (!color) {
    if (!bold) return std::string(s);
    return Style{}.Bold().Render(s, Depth());
  }
  Style st = t.Fg(token);
  // Assigned rather than added, so the argument alone decides whether the result is bold.
  st.bold = bold;
  return st.Render(s, Depth());
}

std::string Painter::Text(std::string_view s) const { return Paint(Token::Text, false, s); }
std::string Painter::Strong(std::string_view s) const { return Paint(Token::Strong, true, s); }
std::string Painter::Muted(std::string_view s) const { return Paint(Token::Muted, false, s); }
std::string Painter::Faint(std::string_view s) const { return Paint(Token::Faint, false, s); }
std::string Painter::Accent(std::string_view s) const { return Paint(Token::Accent, false, s); }
std::string Painter::Info(std::string_view s) const { return Paint(Token::Info, false, s); }
std::string Painter::OK(std::string_view s) const { return Paint(Token::OK, false, s); }
std::string Painter::Warn(std::string_view s) const { return Paint(Token::Warn, false, s); }
std::string Painter::Err(std::string_view s) const { return Paint(Token::Err, false, s); }

std::string Painter::Label(std::string_view s) const {
  // Upper-casing has to come before painting: afterwards it would also turn the closing "m" of the
  // colour codes into "M".
  std::string up = Upper(s);
  if (!color) return up;
  return Muted(up);
}

std::string Painter::Chip(std::string_view s) const {
  // The spaces are inside the rendered text, so the background covers them as well.
  std::string spaced = " " + lib::PlainText(s) + " ";
  if (!color) return Style{}.Bold().Reverse().Render(spaced, Depth());
  Token bg = t.Has(Token::SelectionBg) ? Token::SelectionBg : Token::Border;
  return Style{}.Bold().Foreground(t.C(Token::Strong)).Background(t.C(bg)).Render(spaced, Depth());
}

std::string Painter::PrimaryChip(std::string_view s) const {
  // Chip gets the raw text because it does its own cleaning and padding.
  if (!color || !t.Has(Token::Accent)) return Chip(s);
  std::string spaced = " " + lib::PlainText(s) + " ";
  return Style{}
      .Bold()
      .Foreground(t.C(Token::OnAccent))
      .Background(t.C(Token::Accent))
      .Render(spaced, Depth());
}

std::string Painter::Dot(Level level) const {
  LevelLook l = Look(level);
  return Paint(l.dot_token, false, l.dot);
}

std::string Painter::Mark(Level level) const {
  LevelLook l = Look(level);
  return Paint(l.mark_token, false, l.mark);
}

PaintFn Painter::Bind(std::string (Painter::*fn)(std::string_view) const) const {
  // The closure owns this copy, so it may outlive the painter and does not see later changes to
  // it.
  Painter copy = *this;
  return [copy, fn](std::string_view s) { return (copy.*fn)(s); };
}

}  // namespace ui
