// The painter: text styled by theme token, with shorthands, key chips and level glyphs.
// A painter is a small value; copy it freely. Its `color` switch is decided by the
// caller (the UI writer, per stream); the painter does not look at the theme's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "theme/theme.h"

namespace ui {

// The status level of dots and marks. Any other value is treated like None.
enum class Level : int { None = 0, OK = 1, Warn = 2, Err = 3, Info = 4 };

// A one-argument paint function, for callers that choose a paint by severity.
using PaintFn = std::function<std::string(std::string_view)>;

struct Painter {
  Painter() = default;
  Painter(theme::Theme theme, bool color_on, std::optional<theme::Profile> depth = std::nullopt)
      : t(std::move(theme)), color(color_on), profile(depth) {}

  theme::Theme t;
  bool color = false;
  // The colour depth of the stream painted for; empty means the process-wide profile.
  // A stream that is not a terminal gets Ascii, so even bold leaves no escape in it.
  std::optional<theme::Profile> profile;

  // s in the token's colour, bold when asked. An empty s stays empty; without colour
  // only bold is applied.
  std::string Paint(theme::Token token, bool bold, std::string_view s) const;

  std::string Text(std::string_view s) const;
  std::string Strong(std::string_view s) const;  // the only bold shorthand
  std::string Muted(std::string_view s) const;
  std::string Faint(std::string_view s) const;
  std::string Accent(std::string_view s) const;
  std::string Info(std::string_view s) const;
  std::string OK(std::string_view s) const;
  std::string Warn(std::string_view s) const;
  std::string Err(std::string_view s) const;

  // s in upper case; painted muted with colour on.
  std::string Label(std::string_view s) const;
  // " s " bold on the selection (else border) background; reverse video without colour.
  std::string Chip(std::string_view s) const;
  // The chip of the primary action in the accent colours; Chip when there is no accent.
  std::string PrimaryChip(std::string_view s) const;

  // "○"/"●" and "·"/"✓"/"!"/"✗" in the level's colour; each one cell wide.
  std::string Dot(Level level) const;
  std::string Mark(Level level) const;

  // A shorthand bound to a copy of this painter: p.Bind(&Painter::Muted).
  PaintFn Bind(std::string (Painter::*fn)(std::string_view) const) const;

 private:
  theme::Profile Depth() const { return profile ? *profile : theme::CurrentProfile(); }
};

}  // namespace ui
