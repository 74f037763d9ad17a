// Brand colours and colour arithmetic, and the terminal's background colour.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "theme/style.h"

namespace brand {

// An opaque colour.
struct RGB {
  std::uint8_t R = 0, G = 0, B = 0;
  bool operator==(const RGB&) const = default;
};

// The background assumed when the theme is dark, or light, and nothing better is known.
inline constexpr RGB DarkBackground{0x18, 0x18, 0x18};
inline constexpr RGB LightBackground{0xFF, 0xFF, 0xFF};

// The hot brand colour: the trace, the far end of the gradients, the orb's body.
inline constexpr RGB BrandOrange{0xFF, 0x4D, 0x00};
// The light brand colour: the near end of the gradients, the orb's highlight and glow.
inline constexpr RGB BrandPeach{0xFF, 0x85, 0x51};
// The orb's rim shade.
inline constexpr RGB BrandDeep{0xBE, 0x32, 0x00};
// The mark on the orb and the running dot of the progress bar.
inline constexpr RGB BrandInk{0xFF, 0xFF, 0xFF};

// Six hexadecimal digits (either case), with or without one leading "#", white space
// around them allowed. Anything else gives nullopt.
std::optional<RGB> ParseHex(std::string_view text);

// "#RRGGBB" in upper case.
std::string Hex(RGB c);

// Linear interpolation from a to b by t, per channel, clamped to 0..255 and rounded
// half up. t itself is not clamped, so t = 2 overshoots toward (and stops at) the limit.
RGB Mix(RGB a, RGB b, double t);

// Three 0..255 floats as a colour: clamped, then rounded half up.
RGB ToRGB(double r, double g, double b);

// The SGR sequence that sets the foreground to c for the profile: ESC "[" params "m".
// The no-colour profile gives ESC "[m" (empty parameters), so callers turn colour off
// for that profile themselves.
std::string Seq(theme::Profile profile, RGB c);

// The SGR parameters of c as foreground or background for the profile; empty for the
// no-colour profile.
std::string FgParams(theme::Profile profile, RGB c);
std::string BgParams(theme::Profile profile, RGB c);

// The colour of a terminal's background answer ("#RRGGBB"), or nothing when it is not
// one or is pure black for a light theme.
std::optional<RGB> BackgroundOfAnswer(std::string_view answer, bool light);

// The terminal's background colour: asked of the terminal only when standard output is
// one; pure black is not taken when `light` is set. Otherwise LightBackground (light) or
// DarkBackground.
RGB DetectBackground(bool light);

// The terminal seams of DetectBackground, replaceable by tests.
struct BackgroundSeams {
  std::function<bool()> stdout_is_terminal;
  // The terminal's answer as "#RRGGBB"; nullopt when it does not answer.
  std::function<std::optional<std::string>()> query;
};
BackgroundSeams& Seams();

}  // namespace brand
