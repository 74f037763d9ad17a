/*
 * Checks the exact output of Style, WrapLines and the join functions. Tests of colours set a
 * profile explicitly and pass the output through Unkeyed before comparing sequences. Tests of
 * layout mostly go through Plain, which splits a block into lines and strips the escapes, so they
 * compare only the visible cells, trailing spaces included.
 */
#include "termui/style.h"

#include <gtest/gtest.h>

#include "lib/testutil.h"
#include "termui/text.h"

namespace termui {
namespace {

using lib::testing::Unkeyed;

std::vector<std::string> Plain(const std::string& block) {
  std::vector<std::string> out;
  for (auto l : Lines(block)) out.push_back(StripAnsi(l));
  return out;
}

TEST(Style, ColoursFollowTheProfile) {
  struct Case {
    theme::Profile p;
    std::string want;
  };
  const Case cases[] = {
      {theme::Profile::TrueColor, "\x1b[1;38;2;255;77;0mcolour\x1b[0m"},
      {theme::Profile::ANSI256, "\x1b[1;38;5;202mcolour\x1b[0m"},
      {theme::Profile::ANSI16, "\x1b[1;91mcolour\x1b[0m"},
      // Without colour the attributes stay.
      {theme::Profile::Ascii, "\x1b[1mcolour\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unkeyed(Style().Foreground("#FF4D00").Bold().Profile(c.p).Render("colour")), c.want) << static_cast<int>(c.p);
  }
  EXPECT_EQ(Unkeyed(Style().Underline().Reverse().Profile(theme::Profile::Ascii).Render("u")), "\x1b[4;7mu\x1b[0m");
  EXPECT_EQ(Style().Foreground("not a colour").Profile(theme::Profile::TrueColor).Render("x"), "x");
  theme::Style base;
  // Black is a colour that is set, not a missing one, so its parameters must appear, after the 7
  // of reverse video.
  base.Foreground(theme::TermColor("#000000")).Reverse();
  EXPECT_EQ(Unkeyed(Style(base).Profile(theme::Profile::TrueColor).Render("t")), "\x1b[7;38;2;0;0;0mt\x1b[0m");
}

TEST(Style, RoundedBordersPaddingAndMarginKeepEveryLineOneWidth) {
  Style box = Style().Border().Width(18).Profile(theme::Profile::Ascii);
  std::string a = box.Render("日本語");
  std::string b = box.Render("abc");
  // The three characters take 6 of the 18 cells, so 12 spaces follow; the two side bars bring each
  // line to 20.
  EXPECT_EQ(Plain(a), (std::vector<std::string>{"╭──────────────────╮", "│日本語            │", "╰──────────────────╯"}));
  for (const auto& l : Lines(a)) EXPECT_EQ(Width(l), 20);
  for (const auto& l : Lines(b)) EXPECT_EQ(Width(l), 20);

  // The block is 2 + 2 + 2 = 6 cells wide; the right bar and the left margin make it 8. With no
  // left or bottom side, the rule has only its right corner.
  std::string padded = Style().Padding(1, 2).Margin(0, 0, 0, 1).Border(Sides{true, true, false, false}).Render("ab");
  EXPECT_EQ(Plain(padded), (std::vector<std::string>{" ──────╮", "       │", "   ab  │", "       │"}));

  // The rows that make up the height are as wide as the text, here one cell.
  std::string tall = Style().Height(3).Render("x");
  EXPECT_EQ(Plain(tall), (std::vector<std::string>{"x", " ", " "}));
}

TEST(Style, BorderColourAndBackgroundReachTheRightCells) {
  std::string out = Style().Border().BorderForeground("#FF0000").Background("#0000FF").Padding(0, 1)
                        .Profile(theme::Profile::TrueColor).Render("a");
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Unkeyed(lines[0]), "\x1b[38;2;255;0;0m╭───╮\x1b[0m");
  // Left padding, text and right padding are three pieces, each with its own background sequence
  // and reset; the bars carry only the border colour.
  EXPECT_EQ(Unkeyed(lines[1]),
            "\x1b[38;2;255;0;0m│\x1b[0m\x1b[48;2;0;0;255m \x1b[0m\x1b[48;2;0;0;255ma\x1b[0m\x1b[48;2;0;0;255m \x1b[0m"
            "\x1b[38;2;255;0;0m│\x1b[0m");
}

TEST(Style, FixedWidthWrapsAndBreaksAndMaximumWidthCuts) {
  // "the quick" takes 9 cells and "brown" would make it 15, so it starts a new line. Both lines
  // are then filled to 10.
  EXPECT_EQ(Plain(Style().Width(10).Render("the quick brown fox")),
            (std::vector<std::string>{"the quick ", "brown fox "}));
  EXPECT_EQ(Plain(Style().Width(4).Render("abcdefghij")), (std::vector<std::string>{"abcd", "efgh", "ij  "}));
  // Each character is two cells wide, so only two fit in 5 and a space fills the fifth cell.
  EXPECT_EQ(Plain(Style().Width(5).Render("日本語です")), (std::vector<std::string>{"日本 ", "語で ", "す   "}));
  // "xy" is first padded to the 6 cells of the widest line and then cut to 3, which leaves one
  // space.
  EXPECT_EQ(Plain(Style().MaxWidth(3).Render("abcdef\nxy")), (std::vector<std::string>{"abc", "xy "}));
  EXPECT_EQ(WrapLines("a  b", 10), (std::vector<std::string>{"a  b"})) << "a line that fits keeps its spacing";
}

TEST(Style, JoinsAlignLeftAndTop) {
  EXPECT_EQ(JoinVertical({"ab", "abcd\nx"}), "ab  \nabcd\nx   ");
  EXPECT_EQ(JoinHorizontal({"a\nbb", "1\n2\n3"}), "a 1\nbb2\n  3");
  // The first block ends in a newline and so has a second, empty line: 2 cells for it and 1 for
  // the missing line of "x" make three spaces.
  EXPECT_EQ(JoinHorizontal({"日\n", "x"}), "日x\n   ");
}

}  // namespace
}  // namespace termui
