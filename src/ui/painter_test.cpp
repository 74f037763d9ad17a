/*
 * Checks the exact terminal codes the painter produces, for several palettes, both modes, colour
 * on and off, and different colour depths. The fixture pins the process-wide profile to true
 * colour before each test and restores it afterwards; tests that need another depth set it
 * themselves or give the painter its own. Tables hold the finished strings, and loops compare
 * them, naming the failing case where a label or level is streamed in.
 */
#include "ui/painter.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/testutil.h"
#include "ui/textfmt.h"

namespace ui {
namespace {

using theme::Mode;
using theme::Token;

// Goldens are written for true colour; the profile is process-wide, so each test
// sets it.
class PainterTest : public ::testing::Test {
 protected:
  // The profile is shared by the whole process, so without the saved value a later test elsewhere
  // would inherit true colour.
  void SetUp() override {
    saved_ = theme::CurrentProfile();
    theme::SetProfile(theme::Profile::TrueColor);
  }
  void TearDown() override { theme::SetProfile(saved_); }

  // The theme is made with true in every case; only the painter's own switch varies. No depth is
  // passed, so these painters follow the process-wide profile.
  static Painter Make(std::string_view palette, Mode mode, bool color) {
    return Painter{theme::New(theme::MustLookup(palette), mode, true), color};
  }

 private:
  theme::Profile saved_ = theme::Profile::Ascii;
};

// Bold is asked for here because a style around an empty string would show up as bare escape
// codes, with colour on and off alike.
TEST_F(PainterTest, EmptyTextStaysEmpty) {
  for (bool color : {true, false}) {
    Painter p = Make("tide", Mode::Dark, color);
    EXPECT_EQ(p.Paint(Token::Accent, true, ""), "");
    EXPECT_EQ(p.Strong(""), "");
  }
}

TEST_F(PainterTest, ShorthandsWithColour) {
  Painter dark = Make("tide", Mode::Dark, true);
  Painter light = Make("tide", Mode::Light, true);
  // In the expected strings 1 is bold, 38;2;r;g;b is a true-colour foreground and 0 resets. Bold
  // comes first in the same sequence, as in "1;38;2;238;245;244".
  struct Case {
    std::string label;
    std::string got, want;
  } cases[] = {
      {"text", dark.Text("a"), "\x1b[38;2;207;220;219ma\x1b[0m"},
      {"strong is bold", dark.Strong("a"), "\x1b[1;38;2;238;245;244ma\x1b[0m"},
      {"muted", dark.Muted("a"), "\x1b[38;2;135;160;161ma\x1b[0m"},
      {"faint", dark.Faint("a"), "\x1b[38;2;95;119;122ma\x1b[0m"},
      {"accent", dark.Accent("a"), "\x1b[38;2;255;116;56ma\x1b[0m"},
      {"info", dark.Info("a"), "\x1b[38;2;79;182;177ma\x1b[0m"},
      {"ok", dark.OK("a"), "\x1b[38;2;108;202;162ma\x1b[0m"},
      {"warn", dark.Warn("a"), "\x1b[38;2;237;185;92ma\x1b[0m"},
      {"err", dark.Err("a"), "\x1b[38;2;240;119;103ma\x1b[0m"},
      {"light text", light.Text("a"), "\x1b[38;2;36;64;66ma\x1b[0m"},
      {"paint bold", dark.Paint(Token::Brand, true, "b"), "\x1b[1;38;2;255;77;0mb\x1b[0m"},
      {"label", dark.Label("try"), "\x1b[38;2;135;160;161mTRY\x1b[0m"},
  };
  // Unkeyed brings the painted text into the plain terminal form in which the expected strings are
  // written.
  for (const auto& c : cases) EXPECT_EQ(lib::testing::Unkeyed(c.got), c.want) << c.label;
}

// Without colour a plain shorthand returns its input unchanged, so those lines compare directly;
// the bold results still carry codes and need Unkeyed.
TEST_F(PainterTest, WithoutColourOnlyBoldRemains) {
  Painter p = Make("tide", Mode::Dark, false);
  EXPECT_EQ(lib::testing::Unkeyed(p.Strong("x")), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(lib::testing::Unkeyed(p.Paint(Token::Accent, true, "x")), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(p.Muted("x"), "x");
  EXPECT_EQ(p.Accent("x"), "x");
  EXPECT_EQ(p.Label("try"), "TRY");
  // A letter of two bytes shows that upper-casing is not limited to ASCII.
  EXPECT_EQ(p.Label("menü"), "MENÜ");
}

TEST_F(PainterTest, TokensWithoutColourAddNothing) {
  // The painter decides colour by its own switch; a token without a colour (signal has
  // no selection background, mono has nothing, 18 is no token) paints no foreground.
  Painter signal = Make("signal", Mode::Dark, true);
  EXPECT_EQ(signal.Paint(Token::SelectionBg, false, "x"), "x");
  EXPECT_EQ(signal.Paint(static_cast<Token>(18), false, "x"), "x");
  // A token without a colour drops only the foreground; the bold asked for still has to appear.
  EXPECT_EQ(lib::testing::Unkeyed(signal.Paint(static_cast<Token>(18), true, "x")), "\x1b[1mx\x1b[0m");
  Painter mono = Make("mono", Mode::Dark, true);
  EXPECT_EQ(mono.Muted("x"), "x");
  EXPECT_EQ(lib::testing::Unkeyed(mono.Strong("x")), "\x1b[1mx\x1b[0m");
}

TEST_F(PainterTest, Chips) {
  Painter tide = Make("tide", Mode::Dark, true);
  Painter signal = Make("signal", Mode::Light, true);
  Painter plain = Make("tide", Mode::Dark, false);
  Painter mono = Make("mono", Mode::Dark, true);
  // Here 48;2;r;g;b is the background and 7 is reverse video. The padding spaces stand inside the
  // codes, which shows that they are painted too.
  struct Case {
    std::string label;
    std::string got, want;
  } cases[] = {
      {"chip on selection background", tide.Chip("q"),
       "\x1b[1;38;2;238;245;244;48;2;20;50;54m q \x1b[0m"},
      {"chip on border when no selection background", signal.Chip("q"),
       "\x1b[1;38;2;17;17;19;48;2;228;228;231m q \x1b[0m"},
      {"chip without colour is reverse video", plain.Chip("q"), "\x1b[1;7m q \x1b[0m"},
      {"primary chip in accent colours", tide.PrimaryChip("enter"),
       "\x1b[1;38;2;20;18;16;48;2;255;116;56m enter \x1b[0m"},
      {"primary chip in light mode", signal.PrimaryChip("y"),
       "\x1b[1;38;2;255;255;255;48;2;184;58;0m y \x1b[0m"},
      {"primary chip without colour is a chip", plain.PrimaryChip("q"), plain.Chip("q")},
      {"primary chip without accent is a chip", mono.PrimaryChip("q"), mono.Chip("q")},
      {"chip of a theme without colours is bold only", mono.Chip("q"), "\x1b[1m q \x1b[0m"},
  };
  // Both sides are unkeyed because two of the expected values are themselves painter output, not
  // written-out strings.
  for (const auto& c : cases) EXPECT_EQ(lib::testing::Unkeyed(c.got), lib::testing::Unkeyed(c.want)) << c.label;
  // Width must ignore the styling: "q" and its two spaces make 3 cells, with colour and without.
  for (const Painter& p : {tide, plain}) {
    EXPECT_EQ(Width(p.Chip("q")), 3);
    EXPECT_EQ(Width(p.PrimaryChip("q")), 3);
  }
}

TEST_F(PainterTest, DotsAndMarks) {
  Painter p = Make("tide", Mode::Dark, true);
  Painter plain = Make("tide", Mode::Dark, false);
  // The level is an int so that the table can hold 5 and -1, which no enumerator names; both must
  // look like None.
  struct Case {
    int level;
    std::string dot;
    Token dot_token;
    std::string mark;
    Token mark_token;
  } cases[] = {
      {0, "○", Token::Muted, "·", Token::Faint}, {1, "●", Token::OK, "✓", Token::OK},
      {2, "●", Token::Warn, "!", Token::Warn},   {3, "●", Token::Err, "✗", Token::Err},
      {4, "●", Token::Info, "·", Token::Info},   {5, "○", Token::Muted, "·", Token::Faint},
      {-1, "○", Token::Muted, "·", Token::Faint},
  };
  for (const auto& c : cases) {
    auto level = static_cast<Level>(c.level);
    EXPECT_EQ(plain.Dot(level), c.dot) << c.level;
    EXPECT_EQ(plain.Mark(level), c.mark) << c.level;
    // The coloured glyph is compared with Paint on the expected token, so the table needs no
    // colour codes.
    EXPECT_EQ(p.Dot(level), p.Paint(c.dot_token, false, c.dot)) << c.level;
    EXPECT_EQ(p.Mark(level), p.Paint(c.mark_token, false, c.mark)) << c.level;
    // Guards the comparisons above, which would also hold if Paint returned plain text.
    EXPECT_NE(p.Dot(level), c.dot) << "coloured " << c.level;
    EXPECT_EQ(Width(p.Dot(level)), 1);
    EXPECT_EQ(Width(p.Mark(level)), 1);
  }
}

TEST_F(PainterTest, BoundShorthandsKeepThePainter) {
  Painter p = Make("ember", Mode::Dark, true);
  PaintFn warn = p.Bind(&Painter::Warn);
  p.color = false;  // the bound copy is not affected
  // The expected value comes from a new painter with the same theme and colour on, which is the
  // state p had when Bind copied it.
  EXPECT_EQ(warn("x"), (Painter{p.t, true}.Warn("x")));
  EXPECT_NE(warn("x"), "x");
}

// SetUp leaves the process-wide profile at true colour, so a 256-colour code, or no code at all,
// can only come from the painter's own profile.
TEST_F(PainterTest, OwnProfileWinsOverTheProcessWideOne) {
  theme::Theme t = theme::New(theme::MustLookup("tide"), Mode::Dark, true);
  Painter piped(t, false, theme::Profile::Ascii);
  EXPECT_EQ(piped.Strong("x"), "x") << "no escape at all for a stream that is not a terminal";
  EXPECT_EQ(piped.Chip("q"), " q ");
  Painter term256(t, true, theme::Profile::ANSI256);
  EXPECT_EQ(lib::testing::Unkeyed(term256.Paint(Token::Brand, false, "x")), "\x1b[38;5;202mx\x1b[0m");
  EXPECT_EQ(lib::testing::Unkeyed(term256.PrimaryChip("q")), "\x1b[1;38;5;233;48;5;209m q \x1b[0m");
  // Bind copies the profile along with the theme and the switch, so the bound function paints at
  // the same depth.
  EXPECT_EQ(lib::testing::Unkeyed(term256.Bind(&Painter::Strong)("x")), "\x1b[1;38;5;255mx\x1b[0m");
}

// One painter gives different output after each SetProfile, which shows that the profile is looked
// up on each call and not stored when the painter is made.
TEST_F(PainterTest, PaintFollowsTheProfile) {
  Painter p = Make("tide", Mode::Dark, true);
  theme::SetProfile(theme::Profile::ANSI256);
  EXPECT_EQ(lib::testing::Unkeyed(p.Paint(Token::Brand, false, "x")), "\x1b[38;5;202mx\x1b[0m");
  theme::SetProfile(theme::Profile::Ascii);
  EXPECT_EQ(p.Strong("x"), "x");
}

}  // namespace
}  // namespace ui
