/*
 * Turns text styles into terminal escape sequences. Render is the end of the path: the TermColors
 * of a style, parsed by ParseHex when they are built, pass through Params, which writes SGR
 * parameters for a profile and searches for the nearest palette entry when the profile has 256 or
 * 16 colours. The profile comes from the caller or from one process-wide atomic, which
 * CurrentProfile fills from the environment on first use and SetProfile overwrites.
 */
#include "theme/style.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/style_key.h"

namespace theme {

namespace {

std::optional<std::string> ProcessGetenv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Unset and empty both come back as an empty string, so a NO_COLOR set to nothing does not turn
// colour off.
std::string EnvValue(const agentenv::Lookup& getenv, std::string_view name) {
  auto v = getenv ? getenv(name) : ProcessGetenv(name);
  return v ? *v : std::string();
}

// -1 until the profile is first needed.
std::atomic<int> g_profile{-1};

// The xterm default values of the 16 basic colours.
constexpr std::array<Rgb, 16> kBasic = {{
    {0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
    {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
    {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
    {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
}};

constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// A weighted distance that follows how the eye sees differences better than plain
// RGB distance does (the "redmean" approximation).
long Distance(Rgb a, Rgb b) {
  // Red weighs from 2 to about 3 as the mean red goes from 0 to 255, blue the reverse, and green
  // 4; the shift by 8 takes out the factor of 256. No root is taken, so results serve for
  // comparison only.
  long rmean = (long(a.r) + long(b.r)) / 2;
  long dr = long(a.r) - long(b.r);
  long dg = long(a.g) - long(b.g);
  long db = long(a.b) - long(b.b);
  return (((512 + rmean) * dr * dr) >> 8) + 4 * dg * dg + (((767 - rmean) * db * db) >> 8);
}

// Picks the closest entry of kCubeLevels by cutting at the midpoints. From 95 upwards the levels
// are 40 apart, so 154 gives 119 / 40 = 2 (level 135) and 155 gives 3 (level 175).
int CubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Params(const std::optional<Rgb>& rgb, Profile p, bool bg) {
  if (!rgb) return {};
  switch (p) {
    case Profile::Ascii:
      return {};
    case Profile::TrueColor:
      return fmt::format("{};2;{};{};{}", bg ? 48 : 38, rgb->r, rgb->g, rgb->b);
    case Profile::ANSI256:
      return fmt::format("{};5;{}", bg ? 48 : 38, Nearest256(*rgb));
    case Profile::ANSI16: {
      int i = Nearest16(*rgb);
      // Entries 0..7 and 8..15 use separate code ranges: entry 9 as foreground is 90 + 1 = 91,
      // entry 1 is 30 + 1 = 31.
      int base = i < 8 ? (bg ? 40 : 30) : (bg ? 100 : 90);
      return fmt::format("{}", base + i % 8);
    }
  }
  return {};
}

}  // namespace

Profile DetectProfile(const agentenv::Lookup& getenv) {
  std::string term = EnvValue(getenv, "TERM");
  if (term == "dumb" || !EnvValue(getenv, "NO_COLOR").empty()) return Profile::Ascii;
  std::string colorterm = EnvValue(getenv, "COLORTERM");
  // tolower is undefined for negative values other than EOF, so the char goes through unsigned
  // char first.
  for (char& c : colorterm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::TrueColor;
  if (term.find("256color") != std::string::npos) return Profile::ANSI256;
  return Profile::ANSI16;
}

Profile CurrentProfile() {
  int v = g_profile.load(std::memory_order_relaxed);
  if (v < 0) {
    v = static_cast<int>(DetectProfile());
    // When the exchange fails, it writes the value already stored into expected, and that value is
    // returned instead.
    int expected = -1;
    // A concurrent first use detects the same value; keep whichever was stored first,
    // unless SetProfile got there in between.
    if (!g_profile.compare_exchange_strong(expected, v)) v = expected;
  }
  return static_cast<Profile>(v);
}

void SetProfile(Profile p) { g_profile.store(static_cast<int>(p)); }

std::optional<Rgb> ParseHex(std::string_view hex) {
  // The length check comes first, so the loop below can read hex[1] to hex[6].
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  int d[6];
  for (int i = 0; i < 6; ++i) {
    d[i] = HexDigit(hex[i + 1]);
    if (d[i] < 0) return std::nullopt;
  }
  return Rgb{static_cast<std::uint8_t>(d[0] * 16 + d[1]),
             static_cast<std::uint8_t>(d[2] * 16 + d[3]),
             static_cast<std::uint8_t>(d[4] * 16 + d[5])};
}

int Nearest256(Rgb c) {
  int ri = CubeIndex(c.r), gi = CubeIndex(c.g), bi = CubeIndex(c.b);
  Rgb cube{static_cast<std::uint8_t>(kCubeLevels[ri]), static_cast<std::uint8_t>(kCubeLevels[gi]),
           static_cast<std::uint8_t>(kCubeLevels[bi])};
  // For #FF4D00 the indices are 5, 1 and 0, which gives 16 + 180 + 6 = 202.
  int cube_index = 16 + 36 * ri + 6 * gi + bi;

  // The grey ramp 232..255 runs 8, 18, ..., 238.
  int avg = (int(c.r) + int(c.g) + int(c.b)) / 3;
  // Subtracting 3 rounds to the nearest step of the ramp: an average of 12 gives step 0 (level 8),
  // 13 gives step 1 (level 18).
  int gi2 = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 3) / 10);
  if (gi2 > 23) gi2 = 23;
  auto level = static_cast<std::uint8_t>(8 + 10 * gi2);
  Rgb grey{level, level, level};
  int grey_index = 232 + gi2;

  // A tie goes to the cube.
  return Distance(c, grey) < Distance(c, cube) ? grey_index : cube_index;
}

int Nearest16(Rgb c) {
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    long d = Distance(c, kBasic[i]);
    // The negative start value lets the first entry in; the strict comparison keeps the lower
    // index on a tie.
    if (best_d < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

TermColor::TermColor(std::string_view hex) : rgb_(ParseHex(hex)) {}

std::string TermColor::FgParams(Profile p) const { return Params(rgb_, p, false); }
std::string TermColor::BgParams(Profile p) const { return Params(rgb_, p, true); }

std::string Style::Render(std::string_view s, Profile p) const {
  if (s.empty() || p == Profile::Ascii) return std::string(s);
  std::string params;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!params.empty()) params += ';';
    params += part;
  };
  if (bold) add("1");
  if (reverse) add("7");
  add(fg.FgParams(p));
  add(bg.BgParams(p));
  if (params.empty()) return std::string(s);

  // Keyed (lib/style_key.h): the output boundaries keep only the program's own styles.
  const std::string open = lib::Sgr(params);
  const std::string& kReset = lib::SgrReset();
  std::string out;
  out.reserve(s.size() + 16);
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // After a trailing newline start equals s.size(), which substr accepts; the empty last line
    // then adds nothing.
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    if (!line.empty()) {
      out += open;
      out += line;
      out += kReset;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace theme
