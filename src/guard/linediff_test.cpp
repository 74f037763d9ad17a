// The preview diff: its walk and the folding of unchanged runs.
#include "guard/linediff.h"

#include <gtest/gtest.h>

namespace guard {
namespace {

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST(LineDiff, SplitLines) {
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_TRUE(SplitLines("\n").empty());  // the final line feed only
  EXPECT_EQ(SplitLines("\n\n").size(), 2u);  // two empty lines
  EXPECT_EQ(SplitLines("a\r\nb").size(), 2u);
  EXPECT_EQ(SplitLines("a\r\nb")[0], "a\r");
  EXPECT_EQ(SplitLines("a\n\n").size(), 2u);
}

TEST(LineDiff, EqualTextsFold) {
  EXPECT_EQ(LineDiff(Lines(1, 10), Lines(1, 10)), "  \u2026 10 unchanged lines\n");
  EXPECT_EQ(LineDiff("a\nb\n", "a\nb\n"), "  \u2026 2 unchanged lines\n");
  EXPECT_EQ(LineDiff("a\n", "a\n"), "  a\n");
  EXPECT_EQ(LineDiff("", ""), "");
}

TEST(LineDiff, ReplacedLineShowsTheAddedOneFirst) {
  EXPECT_EQ(LineDiff("a\nold\nc\n", "a\nnew\nc\n"), "  a\n+ new\n- old\n  c\n");
  EXPECT_EQ(LineDiff("", "x\n"), "+ x\n");
  EXPECT_EQ(LineDiff("x\n", ""), "- x\n");
}

TEST(LineDiff, ContextAroundAChangeInALongFile) {
  std::string old_text = Lines(1, 20);
  std::string new_text = Lines(1, 10) + "inserted\n" + Lines(11, 20);
  EXPECT_EQ(LineDiff(old_text, new_text),
            "  \u2026 7 unchanged lines\n"
            "  l8\n  l9\n  l10\n"
            "+ inserted\n"
            "  l11\n  l12\n  l13\n"
            "  \u2026 7 unchanged lines\n");
  // A run that would hide a single line is written whole: 3 + 3 + 1 lines between two
  // changes.
  std::string a = "x\n" + Lines(1, 7) + "y\n";
  std::string b = "X\n" + Lines(1, 7) + "Y\n";
  EXPECT_EQ(LineDiff(a, b), "+ X\n- x\n  l1\n  l2\n  l3\n  l4\n  l5\n  l6\n  l7\n+ Y\n- y\n");
}

TEST(LineDiff, HugeInputsStayBounded) {
  // Two unrelated texts of 20000 lines would need a table of 400 million cells.
  std::string a, b;
  for (int i = 0; i < 20000; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  std::string d = LineDiff("same\n" + a + "end\n", "same\n" + b + "end\n");
  EXPECT_TRUE(d.starts_with("  same\n+ b0\n")) << d.substr(0, 40);
  EXPECT_TRUE(d.ends_with("- a19999\n  end\n"));
}

}  // namespace
}  // namespace guard
