/*
 * Checks the styling service from environment detection to rendered text, mainly with tables of
 * cases. Detection gets its lookup as an argument, and most colour checks name the profile, so
 * they do not depend on the terminal running them. Rendered output goes through Unkeyed before it
 * is compared with literal sequences. The one test that changes the process-wide profile puts the
 * earlier value back.
 */
#include "theme/style.h"
#include "lib/plaintext.h"
#include "lib/testutil.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace theme {
namespace {

using lib::testing::Env;
using lib::testing::Unkeyed;

// The later cases fix the order of the checks: dumb and NO_COLOR win over COLORTERM, and COLORTERM
// wins over TERM. An empty NO_COLOR counts as unset.
TEST(DetectProfileTest, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    Profile want;
  } cases[] = {
      {{}, Profile::ANSI16},
      {{{"TERM", "xterm"}}, Profile::ANSI16},
      {{{"TERM", "xterm-256color"}}, Profile::ANSI256},
      {{{"TERM", "screen-256color"}, {"COLORTERM", "truecolor"}}, Profile::TrueColor},
      {{{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, Profile::TrueColor},
      {{{"COLORTERM", "TrueColor"}}, Profile::TrueColor},
      {{{"COLORTERM", "yes"}, {"TERM", "xterm"}}, Profile::ANSI16},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, Profile::Ascii},
      {{{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}}, Profile::Ascii},
      {{{"NO_COLOR", ""}, {"TERM", "xterm-256color"}}, Profile::ANSI256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectProfile(Env(c.env)), c.want);
  }
}

TEST(ProfileTest, SetProfileReplacesTheDetectedOne) {
  // The profile is shared by the whole process, so it is saved here and restored at the end; the
  // EXPECT checks between do not leave the test when they fail.
  const Profile saved = CurrentProfile();
  SetProfile(Profile::ANSI256);
  EXPECT_EQ(CurrentProfile(), Profile::ANSI256);
  Style s;
  s.fg = TermColor("#FF0000");
  // Pure red sits at cube position 5, 0, 0, so its index is 16 + 36 * 5 = 196.
  EXPECT_EQ(Unkeyed(s.Render("x")), "\x1b[38;5;196mx\x1b[0m");
  SetProfile(Profile::Ascii);
  // The same style object now adds nothing, because Render without a profile asks for the current
  // one at each call.
  EXPECT_EQ(s.Render("x"), "x");
  SetProfile(saved);
}

// "#GG0000" and "#-10000" have the right length and first character, so they reach the digit check
// and fail there; the other bad forms are stopped by the length or the missing '#'.
TEST(ParseHexTest, Forms) {
  struct Case {
    std::string text;
    std::optional<Rgb> want;
  } cases[] = {
      {"#FF4D00", Rgb{255, 77, 0}}, {"#ff4d00", Rgb{255, 77, 0}}, {"#000000", Rgb{0, 0, 0}},
      {"", std::nullopt},          {"FF4D00", std::nullopt},     {"#FF4D0", std::nullopt},
      {"#FF4D000", std::nullopt},  {"#GG0000", std::nullopt},    {"#-10000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHex(c.text), c.want) << c.text;
    EXPECT_EQ(TermColor(c.text).none(), !c.want) << c.text;
  }
}

// Some inputs match an entry exactly: #5F8787 is the cube colour 16 + 36 + 12 + 2 = 66, and
// #808080 is the grey of level 128, index 232 + 12 = 244. Pure blue maps to basic entry 4, since
// entry 12 is a paler blue that lies further away.
TEST(NearestTest, Palettes256And16) {
  struct Case {
    std::string hex;
    int want256;
    int want16;
  } cases[] = {
      {"#000000", 16, 0},   {"#FFFFFF", 231, 15}, {"#FF0000", 196, 9},  {"#CD0000", 160, 1},
      {"#00FF00", 46, 10},  {"#0000FF", 21, 4},  {"#808080", 244, 8},  {"#FF4D00", 202, 9},
      {"#5F8787", 66, 8},   {"#EEEEEE", 255, 7},  {"#121212", 233, 0},  {"#FFFF00", 226, 11},
  };
  for (const auto& c : cases) {
    // The optional is read unchecked, so each hex in the table must parse.
    Rgb rgb = *ParseHex(c.hex);
    EXPECT_EQ(Nearest256(rgb), c.want256) << c.hex;
    EXPECT_EQ(Nearest16(rgb), c.want16) << c.hex;
  }
}

// With 16 colours the background code is the foreground code plus 10, in the normal range (31 and
// 41) as in the bright one (91 and 101).
TEST(TermColorTest, ParamsPerProfile) {
  struct Case {
    std::string hex;
    Profile profile;
    std::string fg, bg;
  } cases[] = {
      {"#FF4D00", Profile::TrueColor, "38;2;255;77;0", "48;2;255;77;0"},
      {"#FF4D00", Profile::ANSI256, "38;5;202", "48;5;202"},
      {"#FF4D00", Profile::ANSI16, "91", "101"},
      {"#CD0000", Profile::ANSI16, "31", "41"},
      {"#000000", Profile::ANSI16, "30", "40"},
      {"#FF4D00", Profile::Ascii, "", ""},
      {"", Profile::TrueColor, "", ""},
  };
  for (const auto& c : cases) {
    TermColor col(c.hex);
    EXPECT_EQ(col.FgParams(c.profile), c.fg) << c.hex;
    EXPECT_EQ(col.BgParams(c.profile), c.bg) << c.hex;
  }
}

TEST(StyleTest, RenderGoldens) {
  Style accent_bold;
  accent_bold.fg = TermColor("#FF4D00");
  accent_bold.bold = true;
  Style chip;
  chip.fg = TermColor("#EEF5F4");
  chip.bg = TermColor("#143236");
  chip.bold = true;
  Style reverse;
  reverse.bold = true;
  reverse.reverse = true;
  Style nothing;
  // A colour built from an empty text is none, so this style must render like the one that sets
  // nothing.
  Style no_colour_fg;
  no_colour_fg.fg = TermColor("");

  struct Case {
    std::string label;
    Style style;
    Profile profile;
    std::string in, want;
  } cases[] = {
      {"true colour", accent_bold, Profile::TrueColor, "hi", "\x1b[1;38;2;255;77;0mhi\x1b[0m"},
      {"256", accent_bold, Profile::ANSI256, "hi", "\x1b[1;38;5;202mhi\x1b[0m"},
      {"16", accent_bold, Profile::ANSI16, "hi", "\x1b[1;91mhi\x1b[0m"},
      {"ascii", accent_bold, Profile::Ascii, "hi", "hi"},
      {"fg and bg", chip, Profile::TrueColor, " q ",
       "\x1b[1;38;2;238;245;244;48;2;20;50;54m q \x1b[0m"},
      {"reverse", reverse, Profile::ANSI16, " q ", "\x1b[1;7m q \x1b[0m"},
      {"empty style", nothing, Profile::TrueColor, "hi", "hi"},
      {"no colour", no_colour_fg, Profile::TrueColor, "hi", "hi"},
      {"empty text", accent_bold, Profile::TrueColor, "", ""},
      {"lines styled one by one", accent_bold, Profile::ANSI16, "a\n\nb\n",
       "\x1b[1;91ma\x1b[0m\n\n\x1b[1;91mb\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    const std::string out = c.style.Render(c.in, c.profile);
    EXPECT_EQ(Unkeyed(out), c.want) << c.label;
    // The styles are the program's own: the output boundary keeps them.
    EXPECT_EQ(lib::StyledText(out), c.want) << c.label;
  }
}

}  // namespace
}  // namespace theme
