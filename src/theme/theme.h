// Colour themes: the four built-in palettes of 18 colour roles (tokens), the choice of
// palette and mode by precedence (flag, environment, project file, user file, default),
// the resolution into a `Theme`, and the process-wide current theme.
//
// The package knows nothing of commands; the frame gathers the inputs (see apply.h) and
// makes the result current. Turning a token's colour into escape sequences is style.h.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentenv/agentenv.h"
#include "lib/error.h"
#include "theme/style.h"

namespace theme {

// A colour role. Values outside 0..17 may be formed by casting; they have no colour.
enum class Token : int {
  Text = 0,
  Strong = 1,
  Muted = 2,
  Faint = 3,
  Border = 4,
  Accent = 5,
  Info = 6,
  OK = 7,
  Warn = 8,
  Err = 9,
  Key = 10,
  SelectionBg = 11,
  Brand = 12,
  BrandSoft = 13,
  OnBrand = 14,
  WordFrom = 15,
  WordTo = 16,
  OnAccent = 17,
};
inline constexpr int kTokenCount = 18;

// "text", "selection_bg", ...; any other number reads "Token(<n>)".
std::string TokenName(Token t);

enum class Mode : int { Dark = 0, Light = 1 };

// "light" for Light, "dark" for every other value.
std::string ModeName(Mode m);

// Colours in token order, each "#RRGGBB" in upper case or empty (no colour of its own).
using Colors = std::array<std::string_view, kTokenCount>;

struct Palette {
  std::string_view name;
  std::string_view summary;
  Colors dark;
  Colors light;
};

// The built-in palettes, in order: tide, ember, signal, mono.
std::span<const Palette> Palettes();
// The palette names in the same order.
std::vector<std::string> Names();
// The palette of a name, trimmed and lower-cased first; nullopt when there is none.
std::optional<Palette> Lookup(std::string_view name);
// The palette of a built-in name; a missing one is a programming error and aborts.
Palette MustLookup(std::string_view name);

// A resolved theme. Every token colour is empty when `color` is off.
class Theme {
 public:
  Theme() = default;

  std::string name;
  Mode mode = Mode::Dark;
  bool color = false;

  // The token's colour text, empty for no colour or a token outside 0..17.
  std::string Hex(Token t) const;
  bool Has(Token t) const { return !Hex(t).empty(); }
  // The terminal colour of the token (none when it has no colour).
  TermColor C(Token t) const;
  // A style whose foreground is C(t).
  Style Fg(Token t) const;

 private:
  friend Theme New(const Palette& p, Mode mode, bool color);
  std::array<std::string, kTokenCount> colors_{};
};

// The theme of palette p in the given mode. Colour is on only when `color` is on and
// the palette is not mono; an empty on_accent becomes #FFFFFF (light) or #141210 (dark).
Theme New(const Palette& p, Mode mode, bool color);

// An environment lookup (nullopt: unset). An empty function means an empty environment.
using Getenv = agentenv::Lookup;

struct ResolveInputs {
  std::string flag;  // --theme, empty when not given
  std::string project_theme;
  std::string project_mode;
  std::string project_source;  // the project settings file's path
  std::string user_theme;
  std::string user_mode;
  std::string user_source;  // the user settings file's path
  bool no_color = false;
  Getenv getenv;                  // empty: an empty environment
  bool color_capable = false;     // the output terminal can show colour
  std::function<bool()> is_dark;  // background query; may be empty
};

// The outcome of the choice. Values are trimmed and lower-cased; sources are "default",
// "flag", "env", "project" or "user"; origins are "--theme", the variable's name or the
// settings file's path (empty for the default).
struct ThemeChoice {
  std::string theme;
  std::string theme_source;
  std::string theme_from;
  std::string mode;
  std::string mode_source;
  std::string mode_from;
};

// unknown theme "x" (from <source>); valid themes: tide, ember, signal, mono
class UnknownError : public lib::ErrorImpl {
 public:
  UnknownError(std::string name, std::string source)
      : name(std::move(name)), source(std::move(source)) {}
  std::string Message() const override;
  std::string name;
  std::string source;
};

// invalid theme mode "x" (from <source>; expected auto, light or dark)
class InvalidModeError : public lib::ErrorImpl {
 public:
  InvalidModeError(std::string value, std::string source)
      : value(std::move(value)), source(std::move(source)) {}
  std::string Message() const override;
  std::string value;
  std::string source;  // empty reads TESSARIN_THEME_MODE
};

// Chooses theme and mode by precedence into `out` (filled as far as it got even on
// failure); returns none, an UnknownError or an InvalidModeError.
lib::Error Choose(const ResolveInputs& in, ThemeChoice& out);

// Chooses and resolves the theme, deciding colour and mode.
lib::Result<Theme> Resolve(const ResolveInputs& in);

// The process-wide current theme (initially tide, dark, with colour), as a copy.
Theme Current();
void SetCurrent(const Theme& t);

}  // namespace theme
