/*
 * Checks the display-width, cutting, wrapping, path and number helpers, mostly through tables of
 * input and expected result that one loop runs. The tables pin the edges of each helper: limits of
 * zero or less, exact fits, wide characters, combining marks and bytes that are not UTF-8. A
 * separate sweep checks the cut forms against properties instead of fixed answers. The path tests
 * share a fixture that swaps the process-wide home lookup before each test and puts the old one
 * back afterwards.
 */
#include "ui/textfmt.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui {
namespace {

using Lines = std::vector<std::string>;

// The first two rows stay on Width's ASCII path, which returns the byte count; the others hold a
// control or non-ASCII byte and go through the cluster walk. In the invalid byte row the literal
// is split because "\xffb" would be read as one hex escape.
TEST(WidthTest, Cells) {
  struct Case {
    std::string label, s;
    int want;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"wide", "日本", 4},
      {"combining mark", "e\u0301", 1},
      {"several marks", "a\u0301\u0302\u0303b", 2},
      {"widest line", "ab\ncdef\ng", 4},
      {"colour sequence", "\x1b[1;38;2;255;77;0mhi\x1b[0m", 2},
      {"hyperlink", "\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", 4},
      {"emoji", "👍", 2},
      {"flag", "🇩🇪", 2},
      {"joined emoji", "👨\u200d👩\u200d👧", 2},
      {"emoji presentation selector", "\u263a\ufe0f", 2},
      {"invalid byte", "a\xff" "b", 3},
      {"ellipsis", "…", 1},
      {"level glyphs", "○●·✓!✗", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.s), c.want) << c.label;
}

// Padding counts cells, not bytes: "日" is three bytes but two cells, so width 3 adds one space. A
// target below the text's width, negative ones included, must return before n - w is turned into
// an unsigned count.
TEST(PadTest, BothSides) {
  struct Case {
    std::string s;
    int n;
    std::string pad, pad_left;
  } cases[] = {
      {"ab", 4, "ab  ", "  ab"},
      {"ab", 2, "ab", "ab"},
      {"abc", 2, "abc", "abc"},
      {"日", 3, "日 ", " 日"},
      {"", 2, "  ", "  "},
      {"ab", 0, "ab", "ab"},
      {"ab", -3, "ab", "ab"},
      {"\x1b[1mab\x1b[0m", 3, "\x1b[1mab\x1b[0m ", " \x1b[1mab\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pad(c.s, c.n), c.pad) << c.s << " " << c.n;
    EXPECT_EQ(PadLeft(c.s, c.n), c.pad_left) << c.s << " " << c.n;
  }
}

// A limit of zero or less means no limit. One cell is kept for the ellipsis: "日本語" at 5 keeps two
// characters (4 + 1), at 4 only one (the second would need 4 + 1), and at 2 none.
TEST(TruncateTest, Cases) {
  struct Case {
    std::string s;
    int n;
    std::string want;
  } cases[] = {
      {"hello", 0, "hello"},
      {"hello", -1, "hello"},
      {"hello", 5, "hello"},
      {"hello", 9, "hello"},
      {"hello", 1, "…"},
      {"hello", 4, "hel…"},
      {"hello", 2, "h…"},
      {"日本語", 4, "日…"},
      {"日本語", 5, "日本…"},
      {"日本語", 2, "…"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…"},
      {"🇩🇪🇫🇷", 3, "🇩🇪…"},
      {"ab\xff" "cd", 4, "ab\xff…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.s, c.n), c.want) << c.s << " " << c.n;
}

// The budget starts as n / 2 clusters in front and n - n / 2 - 1 behind, then shrinks, dropping
// from the tail unless the head is longer. For the wide text at 7 that goes 3+3, 3+2, 2+2, 2+1,
// where 4 + 2 + 1 cells fit.
TEST(MiddleTest, Cases) {
  std::string path = "/home/user/projects/app/main.c";  // 30 cells
  struct Case {
    std::string s;
    int n;
    std::string want;
  } cases[] = {
      {"abcdefghij", 5, "ab…ij"},
      {"abcdefghij", 6, "abc…ij"},
      {"abcdefghij", 2, "a…"},
      {"abcdefghij", 1, "…"},
      {"abcdefghij", 0, "abcdefghij"},
      {"abcdefghij", 10, "abcdefghij"},
      {path, 9, "/hom…in.c"},
      {"日本語日本語", 5, "日…語"},
      {"日本語日本語", 6, "日…語"},
      {"日本語日本語", 7, "日本…語"},
  };
  for (const auto& c : cases) EXPECT_EQ(Middle(c.s, c.n), c.want) << c.s << " " << c.n;
}

// Whatever the text, the cut forms never exceed the width they were given and never
// leave a broken UTF-8 sequence behind.
TEST(CutTest, NeverWiderThanAsked) {
  const std::string texts[] = {
      "plain ascii text here", "日本語のテキストです", "mixed 日本 and ascii 語",
      "e\u0301a\u0301o\u0301u\u0301i\u0301", "👍👍👍👍👍👍", "🇩🇪🇫🇷🇮🇹🇪🇸",
  };
  for (const auto& s : texts) {
    // Starts at 1, since 0 would mean no limit and the text would rightly come back wider.
    for (int n = 1; n <= 14; ++n) {
      std::string t = Truncate(s, n), m = Middle(s, n);
      EXPECT_LE(Width(t), n) << s << " " << n;
      EXPECT_LE(Width(m), n) << s << " " << n;
      // A cut never splits a multi-byte sequence: the result re-measures the same with
      // and without the ellipsis being the only new character.
      for (const std::string& r : {t, m}) {
        for (size_t i = 0; i < r.size(); ++i) {
          auto b = static_cast<unsigned char>(r[i]);
          if (b >= 0xC0) {
            // The lead byte gives the sequence length; ASCII and continuation bytes are passed
            // over by the check above.
            size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            // An assertion that ends the test, because the loop below would otherwise index past
            // the end of r.
            ASSERT_LE(i + len, r.size()) << s << " " << n;
            for (size_t k = 1; k < len; ++k) {
              EXPECT_EQ(static_cast<unsigned char>(r[i + k]) & 0xC0, 0x80) << s << " " << n;
            }
          }
        }
      }
    }
  }
}

// The installed lookup reads home_ through this at call time, so a test can change home_ after
// SetUp. It must be removed before the fixture is destroyed, or the global lookup would hold a
// dangling pointer; TearDown does that.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = SetHomeDirFunc([this] { return home_; }); }
  void TearDown() override { SetHomeDirFunc(prev_); }
  std::string home_ = "/home/ann";

 private:
  HomeDirFunc prev_;
};

// The match is case-sensitive and must end at a slash or at the end of the path: "/home/anna/src"
// begins with "/home/ann", but the next byte is "a", so it stays whole.
TEST_F(HomeTest, HomePath) {
  struct Case {
    std::string p, want;
  } cases[] = {
      {"/home/ann", "~"},
      {"/home/ann/", "~/"},
      {"/home/ann/src/app", "~/src/app"},
      {"/home/anna/src", "/home/anna/src"},
      {"/home/Ann/src", "/home/Ann/src"},
      {"/srv/home/ann", "/srv/home/ann"},
      {"", ""},
      {"relative/home/ann", "relative/home/ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(HomePath(c.p), c.want) << c.p;
}

// An empty home is a prefix of every path, so without HomePath's early return "/home/ann/x" would
// become "~/home/ann/x".
TEST_F(HomeTest, WithoutHomeNothingChanges) {
  home_ = "";
  EXPECT_EQ(HomePath("/home/ann/x"), "/home/ann/x");
  EXPECT_EQ(HomePath(""), "");
}

// The home directory is replaced before the width is measured: "/home/ann/x" has 11 cells, yet
// fits in 9 as "~/x" without an ellipsis.
TEST_F(HomeTest, FitPath) {
  EXPECT_EQ(FitPath("/home/ann/projects/mobile/app", 0), "~/projects/mobile/app");
  EXPECT_EQ(FitPath("/home/ann/projects/mobile/app", 9), "~/pr…/app");
  EXPECT_EQ(FitPath("/home/ann/x", 9), "~/x");
}

// Only a line that is too wide is split into words. A cut piece takes at least one cluster even if
// that exceeds the width, as with "日" at 1; otherwise the loop would make no progress. A line of
// blanks yields no words but still gives one empty line.
TEST(WrapTest, Cases) {
  struct Case {
    std::string label, s;
    int n;
    Lines want;
  } cases[] = {
      {"empty", "", 10, {""}},
      {"empty without limit", "", 0, {""}},
      {"lines kept without limit", "a\n\nb", 0, {"a", "", "b"}},
      {"trailing line break", "a\n", 5, {"a", ""}},
      {"fitting line keeps its indentation", "  two  spaces", 20, {"  two  spaces"}},
      {"wrapped line loses it", "  indented words wrap here", 10, {"indented", "words wrap", "here"}},
      {"long word is cut", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"long word after a short one", "ab abcdefgh", 4, {"ab", "abcd", "efgh"}},
      {"word fills the line exactly", "hello world foo", 11, {"hello world", "foo"}},
      {"tabs and runs are breaks", "a\t\tb   c d", 3, {"a b", "c d"}},
      {"wide characters", "日本語日本", 4, {"日本", "語日", "本"}},
      {"a wide character wider than the width", "日", 1, {"日"}},
      {"marks stay on their letter", "e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301"}},
      {"each source line on its own", "short\na longer line", 6, {"short", "a", "longer", "line"}},
      {"only blanks", "      ", 3, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.s, c.n), c.want) << c.label;
}

// The form is chosen from the size before rounding, so 999.5 prints as "1000" without a comma and
// 999999.6 as "1,000,000", not "1 M". The sign is added last, which gives "-<0.1"; negative zero
// is not below zero and gets none.
TEST(NumTest, Cases) {
  struct Case {
    double x;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {7, "7"},
      {-7, "-7"},
      {999, "999"},
      {12.34, "12.3"},
      {2.0001, "2"},
      {2.5, "2.5"},
      {0.04, "<0.1"},
      {-0.04, "-<0.1"},
      {0.05, "0.1"},
      {150.5, "151"},
      {-150.5, "-151"},
      {999.5, "1000"},
      {1000, "1,000"},
      {1234.5, "1,235"},
      {-1234.5, "-1,235"},
      {999999.6, "1,000,000"},
      {1e6, "1 M"},
      {2500000, "2.5 M"},
      {-2500000, "-2.5 M"},
      {3e9, "3 B"},
      {1.25e12, "1250 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(Num(c.x), c.want) << c.x;
}

// Commas groups the printed digits after taking off the sign. That avoids negating the smallest
// 64-bit value, which would overflow, and keeps "-100" from becoming "-,100". The 10.96 line shows
// rounding coming before the ".0" is dropped.
TEST(NumTest, TrimZeroAndCommas) {
  EXPECT_EQ(TrimZero(2.0), "2");
  EXPECT_EQ(TrimZero(2.5), "2.5");
  EXPECT_EQ(TrimZero(2.25), "2.2");  // 2.25 is exact in binary: ties go to even
  EXPECT_EQ(TrimZero(2.26), "2.3");
  EXPECT_EQ(TrimZero(10.96), "11");
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {-1234567, "-1,234,567"},
      {-100, "-100"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(Commas(c.n), c.want) << c.n;
}

// Only the first letter changes, so "Mixed_Case" keeps its capitals. Runs of separators collapse
// to one space, and text made only of separators ends up empty before a first letter is looked
// for.
TEST(TitleCaseTest, Cases) {
  struct Case {
    std::string s, want;
  } cases[] = {
      {"zxi_events", "Zxi events"},
      {"  prompt-tokens  ", "Prompt tokens"},
      {"already Mixed_Case", "Already Mixed Case"},
      {"a__b--c", "A b c"},
      {"", ""},
      {" _-_ ", ""},
      {"x", "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleCase(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace ui
