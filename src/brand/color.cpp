/*
 * Parses, formats and blends 8-bit colours, writes them as SGR parameters through the theme's
 * colour type, and finds the terminal's background. Blends and float conversions end in the same
 * clamp and rounding, so they agree on every channel. Background detection calls through functions
 * in one shared static object, and ends in a fixed default when no usable answer comes.
 */
#include "brand/color.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lib/style_key.h"
#include "lib/term.h"
#include "lib/text.h"

namespace brand {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The clamp comes before the cast because converting an out-of-range double to an 8-bit integer is
// undefined. At the top, floor(255 + 0.5) is still 255.
std::uint8_t Channel(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<std::uint8_t>(std::floor(v + 0.5));
}

theme::TermColor Term(RGB c) { return theme::TermColor(Hex(c)); }

}  // namespace

std::optional<RGB> ParseHex(std::string_view text) {
  std::string_view s = lib::TrimSpace(text);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Only one "#" was removed, so "##FF8551" still has seven characters and fails here.
  if (s.size() != 6) return std::nullopt;
  int d[6];
  for (int i = 0; i < 6; ++i) {
    d[i] = HexDigit(s[i]);
    if (d[i] < 0) return std::nullopt;
  }
  return RGB{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
             static_cast<std::uint8_t>(d[4] * 16 + d[5])};
}

std::string Hex(RGB c) { return fmt::format("#{:02X}{:02X}{:02X}", c.R, c.G, c.B); }

RGB Mix(RGB a, RGB b, double t) {
  // For 0 to 77 at t = 0.5 this gives 38.5, which Channel rounds to 39.
  auto ch = [t](std::uint8_t x, std::uint8_t y) { return Channel(double(x) + (double(y) - double(x)) * t); };
  return RGB{ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B)};
}

RGB ToRGB(double r, double g, double b) { return RGB{Channel(r), Channel(g), Channel(b)}; }

std::string FgParams(theme::Profile profile, RGB c) { return Term(c).FgParams(profile); }
std::string BgParams(theme::Profile profile, RGB c) { return Term(c).BgParams(profile); }

std::string Seq(theme::Profile profile, RGB c) { return lib::Sgr(FgParams(profile, c)); }

BackgroundSeams& Seams() {
  // The object lives as long as the program, so a replacement made through the returned reference
  // holds for every later detection until it is put back.
  static BackgroundSeams seams{
      [] { return lib::term::IsTerminal(STDOUT_FILENO); },
      [] { return lib::term::QueryBackground(); },
  };
  return seams;
}

std::optional<RGB> BackgroundOfAnswer(std::string_view answer, bool light) {
  // Only a 24-bit answer written as "#" and six digits counts.
  if (answer.size() != 7 || answer.front() != '#') return std::nullopt;
  std::optional<RGB> c = ParseHex(answer);
  if (!c) return std::nullopt;
  // Some terminals answer pure black when they do not know.
  if (light && *c == RGB{0, 0, 0}) return std::nullopt;
  return c;
}

RGB DetectBackground(bool light) {
  const RGB fallback = light ? LightBackground : DarkBackground;
  const BackgroundSeams& s = Seams();
  // The order matters: the query runs only after standard output has proved to be a terminal. An
  // empty function would throw when called, so it leads to the fallback too.
  if (!s.stdout_is_terminal || !s.stdout_is_terminal() || !s.query) return fallback;
  std::optional<std::string> answer = s.query();
  if (!answer) return fallback;
  return BackgroundOfAnswer(*answer, light).value_or(fallback);
}

}  // namespace brand
