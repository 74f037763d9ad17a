// The styling service: terminal colours written as "#RRGGBB", turned into escape
// sequences for the colour profile of the output (true colour, 256 colours, 16 colours
// or none), and styles (foreground, background, bold, reverse video) applied to text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentenv/agentenv.h"

namespace theme {

// What the output can show. Ascii means plain text: no escape sequences at all.
enum class Profile : int { Ascii = 0, ANSI16 = 1, ANSI256 = 2, TrueColor = 3 };

// TERM "dumb" or a non-empty NO_COLOR: Ascii; COLORTERM "truecolor" or "24bit":
// TrueColor; TERM containing "256color": ANSI256; otherwise ANSI16. An empty lookup
// reads the process environment.
Profile DetectProfile(const agentenv::Lookup& getenv = nullptr);

// The process-wide profile used when a style is rendered without one. Detected from
// the process environment on first use; SetProfile replaces it (the frame, tests).
Profile CurrentProfile();
void SetProfile(Profile p);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#RRGGBB" (either letter case) as a colour; nullopt for anything else.
std::optional<Rgb> ParseHex(std::string_view hex);

// Nearest entries of the xterm palettes: an index 16..255 of the 256-colour palette
// (colour cube and grey ramp) and an index 0..15 of the 16 basic colours.
int Nearest256(Rgb c);
int Nearest16(Rgb c);

// A terminal colour: a hex colour or none.
class TermColor {
 public:
  TermColor() = default;
  // An unparsable text gives no colour.
  explicit TermColor(std::string_view hex);

  bool none() const { return !rgb_; }
  std::optional<Rgb> rgb() const { return rgb_; }

  // The SGR parameters that select this colour as foreground or background for the
  // profile ("38;2;255;77;0", "38;5;202", "91"); empty for none or Ascii.
  std::string FgParams(Profile p) const;
  std::string BgParams(Profile p) const;

 private:
  std::optional<Rgb> rgb_;
};

struct Style {
  TermColor fg;
  TermColor bg;
  bool bold = false;
  bool reverse = false;

  Style& Foreground(TermColor c) { fg = c; return *this; }
  Style& Background(TermColor c) { bg = c; return *this; }
  Style& Bold(bool on = true) { bold = on; return *this; }
  Style& Reverse(bool on = true) { reverse = on; return *this; }

  // The text with the style applied, line by line (each non-empty line between its own
  // set and reset sequences, so that line breaks never carry a colour). Nothing is
  // added for a style that sets nothing, for the Ascii profile or for an empty text.
  std::string Render(std::string_view s) const { return Render(s, CurrentProfile()); }
  std::string Render(std::string_view s, Profile p) const;
};

}  // namespace theme
