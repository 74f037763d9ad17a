/*
 * Checks the spinner frames, the progress bar, the fades and the reveal table against exact
 * strings and values. Shape and colour are tested apart: plain output shows which characters are
 * chosen, coloured output shows the gradient. The fade tests key their input first, since unkeyed
 * sequences must come through untouched.
 */
#include "brand/motion.h"

#include <gtest/gtest.h>

#include "lib/text.h"
#include "lib/testutil.h"

namespace brand {
namespace {

using lib::testing::Keyed;
using lib::testing::Repeat;
using lib::testing::Unkeyed;
using lib::testing::WithoutEscapes;

using theme::Profile;

TEST(PulseFrames, ScrollThePulseLineOnePositionPerFrame) {
  auto frames = PulseFrames(Profile::TrueColor, false, DarkBackground);
  EXPECT_EQ(frames[0], "⠤⠤⠤⠤⠤⠴⠲⠤");
  // Frame 5 starts at the first small wave, position 5, and ends at position 12, where the second
  // begins.
  EXPECT_EQ(frames[5], "⠴⠲⠤⠞⢧⡤⠤⠴");
  // The last frame wraps: position 23, then 0 to 6.
  EXPECT_EQ(frames[23], "⠤⠤⠤⠤⠤⠤⠴⠲");
  for (const auto& f : frames) EXPECT_EQ(lib::RuneCount(f), 8u);
}

TEST(PulseFrames, ColourRunsFromDimmedOrangeToPeach) {
  auto frames = PulseFrames(Profile::TrueColor, true, DarkBackground);
  const std::string f = Unkeyed(frames[0]);
  // 105;43;16 is the dark background moved 0.35 of the way to the brand orange.
  EXPECT_TRUE(f.starts_with("\x1b[38;2;105;43;16m⠤")) << f;
  EXPECT_TRUE(f.ends_with("\x1b[38;2;255;133;81m⠤\x1b[0m")) << f;
  for (const auto& fr : frames) EXPECT_EQ(lib::RuneCount(WithoutEscapes(fr)), 8u);
  EXPECT_EQ(WithoutEscapes(frames[5]), "⠴⠲⠤⠞⢧⡤⠤⠴");
}

TEST(ProgressBar, FillsCellsWithBlocksAndEighths) {
  struct Case {
    int n;
    double f;
    std::string want;
  };
  // At 0.505 the bar is filled to 12.12 cells, and floor(7 * 0.12) = 0 gives the thinnest glyph.
  // At 0.99 of 8 cells the last one is 0.92 full, and floor(6.44) = 6 gives ▉. Fractions outside 0
  // to 1 act like the nearer end.
  const Case cases[] = {
      {24, 0.5, Repeat("█", 12) + Repeat("─", 12) + " ●"},
      {24, 1.0, Repeat("█", 24) + " ✓"},
      {24, 0.51, Repeat("█", 12) + "▎" + Repeat("─", 11) + " ●"},
      {24, 0.505, Repeat("█", 12) + "▏" + Repeat("─", 11) + " ●"},
      {24, 0, Repeat("─", 24) + " ●"},
      {24, 1.7, Repeat("█", 24) + " ✓"},
      {24, -0.2, Repeat("─", 24) + " ●"},
      {8, 0.99, Repeat("█", 7) + "▉" + " ●"},
  };
  for (const auto& c : cases) {
    std::string bar = ProgressBar(c.n, Profile::TrueColor, false, RGB{}, RGB{}, c.f);
    EXPECT_EQ(bar, c.want) << "f=" << c.f;
    EXPECT_EQ(lib::RuneCount(bar), static_cast<std::size_t>(c.n + 2));
  }
}

TEST(ProgressBar, ColoursTheGradientTrackAndMark) {
  const RGB track{0x33, 0x33, 0x33}, done{0x00, 0xC0, 0x00};
  // Half of 3 cells is 1.5, so the middle cell gets floor(7 * 0.5) = 3, which is ▌. Its colour is
  // midway from peach to orange: green (133 + 77) / 2 = 105, and blue 40.5 rounded up to 41.
  std::string half = Unkeyed(ProgressBar(3, Profile::TrueColor, true, track, done, 0.5));
  // Peach at the left, the middle cell started (an eighths glyph in the gradient's
  // middle colour), the track, then the running dot in white.
  EXPECT_EQ(half,
            "\x1b[38;2;255;133;81m█"
            "\x1b[38;2;255;105;41m▌"
            "\x1b[38;2;51;51;51m─"
            "\x1b[38;2;255;255;255m ●"
            "\x1b[0m");
  std::string full = Unkeyed(ProgressBar(2, Profile::TrueColor, true, track, done, 1));
  EXPECT_EQ(full, "\x1b[38;2;255;133;81m█\x1b[38;2;255;77;0m█\x1b[38;2;0;192;0m ✓\x1b[0m");
  // One cell is peach: i / max(1, n - 1) is 0.
  EXPECT_EQ(Unkeyed(ProgressBar(1, Profile::TrueColor, true, track, done, 1)),
            "\x1b[38;2;255;133;81m█\x1b[38;2;0;192;0m ✓\x1b[0m");
}

TEST(FadeANSI, MovesTrueColoursTowardTheBackground) {
  const RGB bg{0x18, 0x18, 0x18};
  struct Case {
    std::string in;
    double t;
    std::string want;
  };
  // Palette colours, attributes and resets must survive even at t = 0. Of the damaged inputs, an
  // unreadable red leaves the group alone, while unreadable green and blue count as 0 and move
  // half way to 24, giving 12. A sequence without its "m" is copied as it stands.
  const Case cases[] = {
      {"\x1b[38;2;255;77;0mhot\x1b[0m", 0, "\x1b[38;2;24;24;24mhot\x1b[0m"},
      {"\x1b[38;2;255;77;0mhot\x1b[0m", 1, "\x1b[38;2;255;77;0mhot\x1b[0m"},
      {"\x1b[38;2;255;77;0mhot\x1b[0m", 1.5, "\x1b[38;2;255;77;0mhot\x1b[0m"},
      {"\x1b[38;2;224;24;0mx", 0.5, "\x1b[38;2;124;24;12mx"},
      {"\x1b[1;48;2;0;0;0;38;2;24;24;24mx", 0, "\x1b[1;48;2;24;24;24;38;2;24;24;24mx"},
      {"\x1b[38;5;202mx\x1b[1my", 0, "\x1b[38;5;202mx\x1b[1my"},
      {"plain text", 0, "plain text"},
      {"a\x1b[38;2;255;255;255mb\x1b[38;2;9", 0, "a\x1b[38;2;24;24;24mb\x1b[38;2;9"},
      {"\x1b[38;2;x;0;0mq", 0, "\x1b[38;2;x;0;0mq"},
      {"\x1b[38;2;24;y;zmq", 0.5, "\x1b[38;2;24;12;12mq"},
      {"\x1b[38;2;255;0mq", 0, "\x1b[38;2;255;0mq"},
  };
  // The program's own sequences are keyed; what the fade writes stays keyed.
  for (const auto& c : cases) {
    // Keying the input makes FadeSeq accept it, and unkeying the output lets the table hold plain
    // sequences.
    EXPECT_EQ(Unkeyed(FadeANSI(Keyed(c.in), bg, c.t)), c.want) << testing::PrintToString(c.in) << " t=" << c.t;
  }
  // A sequence from outside is neither faded nor made one of the program's own: it
  // passes as it is, for the renderer to remove.
  const std::string outside = "\x1b[38;2;255;77;0mhot\x1b[8mx";
  EXPECT_EQ(FadeANSI(outside, bg, 0), outside);
}

TEST(FadeSeq, RewritesOneSequence) {
  EXPECT_EQ(FadeSeq(lib::Sgr("38;2;255;77;0"), RGB{0, 0, 0}, 0.5), lib::Sgr("38;2;128;39;0"));
  // A reset holds no colour group, so it is rebuilt exactly as it was, even at t = 0.
  EXPECT_EQ(FadeSeq(lib::SgrReset(), RGB{0, 0, 0}, 0), lib::SgrReset());
  // The same colour without the key must come back unfaded.
  EXPECT_EQ(FadeSeq("\x1b[38;2;255;77;0m", RGB{0, 0, 0}, 0.5), "\x1b[38;2;255;77;0m");
}

TEST(RevealFrames, DrawTheTraceThenGrowTheOrbThenShowTheWord) {
  const auto& f = RevealFrames();
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(f[i].Text, i == 17) << i;
    if (i < 9) {
      // Each trace step must go beyond the one before; the first is compared with 0, as it has no
      // predecessor.
      EXPECT_GT(f[i].ECG, i == 0 ? 0.0 : f[i - 1].ECG) << i;
      EXPECT_EQ(f[i].OrbScale, 0) << i;
    } else {
      EXPECT_EQ(f[i].ECG, 0) << i;
      EXPECT_GT(f[i].OrbScale, 0) << i;
    }
    if (i < 13) EXPECT_EQ(f[i].Word, 0) << i;
    else EXPECT_GT(f[i].Word, 0) << i;
  }
  // Each phase must end at exactly full, at steps 8, 12 and 17.
  EXPECT_EQ(f[8].ECG, 1.0);
  EXPECT_EQ(f[12].OrbScale, 1.0);
  EXPECT_EQ(f[17].Word, 1.0);
}

}  // namespace
}  // namespace brand
