/*
 * Settles which built-in palette and mode apply and builds a Theme from them. Resolve drives the
 * path: Choose picks the names by precedence, then New copies the palette's colours for the mode
 * into the Theme, or leaves them empty when colour is off. Theme::Hex reads a colour back by
 * token, and C and Fg hand it on as the types of style.h. Separately, one current Theme is kept
 * behind a mutex; Resolve does not touch it, so a caller has to pass the result to SetCurrent.
 */
#include "theme/theme.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "lib/text.h"


namespace theme {

namespace {

// TokenName indexes this array with the token's number, so the order must follow the Token enum.
constexpr std::array<std::string_view, kTokenCount> kTokenNames = {
    "text", "strong", "muted", "faint", "border", "accent", "info", "ok", "warn",
    "err", "key", "selection_bg", "brand", "brand_soft", "on_brand", "word_from", "word_to",
    "on_accent",
};

// Each colour's position is its token's number. The last one, on_accent, is empty here and filled
// in by New. Names must be lower case, because Lookup compares them with a lower-cased query, and
// the first palette is also the one the current theme starts with.
constexpr std::array<Palette, 4> kPalettes = {{
    {"tide",
     "the orange-to-teal brand gradient: teal structure, orange for the next action (default)",
     {"#CFDCDB", "#EEF5F4", "#87A0A1", "#5F777A", "#2A4044", "#FF7438", "#4FB6B1", "#6CCAA2",
      "#EDB95C", "#F07767", "#4FB6B1", "#143236", "#FF4D00", "#FF8551", "#FFFFFF", "#FF8551",
      "#FF4D00", ""},
     {"#244042", "#0E2224", "#536D6C", "#748A8B", "#CFE0DE", "#B83A00", "#00666E", "#1D7552",
      "#875A00", "#B3342A", "#00666E", "#DCEDEB", "#FF4D00", "#FF8551", "#FFFFFF", "#FF4D00",
      "#C23A00", ""}},
    {"ember",
     "warm graphite with a single ember-orange accent",
     {"#D9D2C7", "#F4EEE6", "#9A9084", "#746B62", "#3A342E", "#FF7438", "#6DBAB1", "#93C48B",
      "#E6B85E", "#EF7A6C", "#FF8551", "#33221A", "#FF4D00", "#FF8551", "#FFFFFF", "#FF8551",
      "#FF4D00", ""},
     {"#3A322A", "#1C1712", "#6B6258", "#8C8277", "#DDD4C8", "#B83A00", "#0E6B66", "#3B7536",
      "#875A00", "#B3342A", "#B83A00", "#FBE3D3", "#FF4D00", "#FF8551", "#FFFFFF", "#FF4D00",
      "#C23A00", ""}},
    {"signal",
     "near-monochrome; orange appears only where you act",
     {"#C9C9CC", "#F2F2F3", "#8E8E94", "#67676E", "#333338", "#FF7438", "#C9C9CC", "#86C394",
      "#D8B868", "#E57D6B", "#F2F2F3", "", "#FF4D00", "#FF8551", "#FFFFFF", "#FF8551",
      "#FF4D00", ""},
     {"#3F3F46", "#111113", "#64646C", "#86868E", "#E4E4E7", "#B83A00", "#3F3F46", "#2D7742",
      "#875A00", "#B3342A", "#111113", "", "#FF4D00", "#FF8551", "#FFFFFF", "#FF4D00",
      "#C23A00", ""}},
    {"mono", "no colour; bold and dim only (used automatically with NO_COLOR)", {}, {}},
}};

std::string Normalise(std::string_view s) { return lib::ToLower(lib::TrimSpace(s)); }

bool Blank(std::string_view s) { return Normalise(s).empty(); }

// An empty function yields nothing here and does not fall back to the process environment, unlike
// DetectProfile.
std::string Env(const Getenv& getenv, std::string_view name) {
  if (!getenv) return {};
  auto v = getenv(name);
  return v ? *v : std::string();
}

std::string JoinNames() {
  std::string out;
  for (const auto& p : kPalettes) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

std::mutex g_mu;

// The caller must hold g_mu while it uses the returned reference. The theme is built on the first
// call.
Theme& CurrentLocked() {
  static Theme current = New(kPalettes[0], Mode::Dark, true);
  return current;
}

}  // namespace

std::string TokenName(Token t) {
  int i = static_cast<int>(t);
  if (i < 0 || i >= kTokenCount) return fmt::format("Token({})", i);
  return std::string(kTokenNames[i]);
}

std::string ModeName(Mode m) { return m == Mode::Light ? "light" : "dark"; }

// The span points into a constant array of static storage, so it stays valid for the whole run.
std::span<const Palette> Palettes() { return kPalettes; }

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& p : kPalettes) out.emplace_back(p.name);
  return out;
}

std::optional<Palette> Lookup(std::string_view name) {
  std::string n = Normalise(name);
  for (const auto& p : kPalettes) {
    if (p.name == n) return p;
  }
  return std::nullopt;
}

Palette MustLookup(std::string_view name) {
  auto p = Lookup(name);
  if (!p) {
    // The name is printed with an explicit length because a string_view need not be terminated.
    std::fprintf(stderr, "theme: missing built-in palette %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return *p;
}

std::string Theme::Hex(Token t) const {
  int i = static_cast<int>(t);
  // Guards the array against tokens formed by casting, such as 18 or -3.
  if (i < 0 || i >= kTokenCount) return {};
  return colors_[i];
}

TermColor Theme::C(Token t) const { return TermColor(Hex(t)); }

Style Theme::Fg(Token t) const { return Style{}.Foreground(C(t)); }

Theme New(const Palette& p, Mode mode, bool color) {
  Theme t;
  t.name = std::string(p.name);
  t.mode = mode;
  // Mono is recognised by name, so it has no colour even when the caller asks for it. The early
  // return below keeps name and mode set.
  t.color = color && p.name != "mono";
  if (!t.color) return t;
  const Colors& src = mode == Mode::Light ? p.light : p.dark;
  // The copies make the Theme own its text, whatever the lifetime of the palette's views.
  for (int i = 0; i < kTokenCount; ++i) t.colors_[i] = std::string(src[i]);
  auto& on_accent = t.colors_[static_cast<int>(Token::OnAccent)];
  if (on_accent.empty()) on_accent = mode == Mode::Light ? "#FFFFFF" : "#141210";
  return t;
}

std::string UnknownError::Message() const {
  return fmt::format("unknown theme {} (from {}); valid themes: {}", lib::Quote(name), source,
                     JoinNames());
}

std::string InvalidModeError::Message() const {
  return fmt::format("invalid theme mode {} (from {}; expected auto, light or dark)", lib::Quote(value),
                     source.empty() ? std::string("TESSARIN_THEME_MODE") : source);
}

lib::Error Choose(const ResolveInputs& in, ThemeChoice& out) {
  // Resets whatever the caller passed in, so on a bad theme the mode fields hold these defaults.
  out = ThemeChoice{"tide", "default", "", "auto", "default", ""};
  const std::string project_from = in.project_source.empty() ? "project config" : in.project_source;
  const std::string user_from = in.user_source.empty() ? "user config" : in.user_source;

  const std::string env_theme = Env(in.getenv, "TESSARIN_THEME");
  // The first source that is not blank wins: a flag of three spaces with TESSARIN_THEME set to
  // "Signal" gives "signal" from "env". The raw text is stored first and normalised once after the
  // chain.
  if (!Blank(in.flag)) {
    out.theme = in.flag, out.theme_source = "flag", out.theme_from = "--theme";
  } else if (!Blank(env_theme)) {
    out.theme = env_theme, out.theme_source = "env", out.theme_from = "TESSARIN_THEME";
  } else if (!Blank(in.project_theme)) {
    out.theme = in.project_theme, out.theme_source = "project", out.theme_from = project_from;
  } else if (!Blank(in.user_theme)) {
    out.theme = in.user_theme, out.theme_source = "user", out.theme_from = user_from;
  }
  out.theme = Normalise(out.theme);
  // An unknown name from the winning source is an error; the weaker sources are not tried.
  if (!Lookup(out.theme)) return UnknownError(out.theme, out.theme_from);

  const std::string env_mode = Env(in.getenv, "TESSARIN_THEME_MODE");
  if (!Blank(env_mode)) {
    out.mode = env_mode, out.mode_source = "env", out.mode_from = "TESSARIN_THEME_MODE";
  } else if (!Blank(in.project_mode)) {
    out.mode = in.project_mode, out.mode_source = "project", out.mode_from = project_from;
  } else if (!Blank(in.user_mode)) {
    out.mode = in.user_mode, out.mode_source = "user", out.mode_from = user_from;
  }
  out.mode = Normalise(out.mode);
  if (out.mode != "auto" && out.mode != "light" && out.mode != "dark") {
    return InvalidModeError(out.mode, out.mode_from);
  }
  return {};
}

lib::Result<Theme> Resolve(const ResolveInputs& in) {
  ThemeChoice choice;
  if (auto err = Choose(in, choice)) return lib::Fail(err);

  // TERM is compared as a whole, so "dumb2" does not turn colour off.
  const bool color = in.color_capable && !in.no_color && Env(in.getenv, "NO_COLOR").empty() &&
                     Env(in.getenv, "TERM") != "dumb";
  Mode mode = Mode::Dark;
  if (choice.mode == "light") {
    mode = Mode::Light;
  } else if (choice.mode == "auto" && color && in.is_dark && !in.is_dark()) {
    mode = Mode::Light;
  }
  // Choose has already found this name, so the optional holds a palette.
  return New(*Lookup(choice.theme), mode, color);
}

Theme Current() {
  // The lock is held until the return value has been copied out.
  std::lock_guard lock(g_mu);
  return CurrentLocked();
}

void SetCurrent(const Theme& t) {
  std::lock_guard lock(g_mu);
  CurrentLocked() = t;
}

}  // namespace theme
