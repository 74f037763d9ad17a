/*
 * Checks colour parsing, blending, rounding and SGR output with fixed values, then background
 * detection with a pretend terminal. The detection tests replace the shared seams, so the fixture
 * saves them before each test and puts them back afterwards. A counter shows whether the terminal
 * was asked at all.
 */
#include "brand/color.h"

#include <gtest/gtest.h>

#include "lib/testutil.h"

namespace brand {
namespace {

TEST(ParseHex, AcceptsSixDigitsWithOrWithoutHash) {
  struct Case {
    std::string in;
    std::optional<RGB> want;
  };
  // "+F8551" and "FF 551" have the right length and fail only at the digit check, while "#fff" and
  // "#FF85510" fail on length.
  const Case cases[] = {
      {"#ff8551", RGB{0xFF, 0x85, 0x51}},
      {"FF8551", RGB{0xFF, 0x85, 0x51}},
      {"  #Ff8551\t", RGB{0xFF, 0x85, 0x51}},
      {" FF8551 ", RGB{0xFF, 0x85, 0x51}},
      {"000000", RGB{0, 0, 0}},
      {"#fff", std::nullopt},
      {"#FF85510", std::nullopt},
      {"##FF8551", std::nullopt},
      {"FF855G", std::nullopt},
      {"+F8551", std::nullopt},
      {"FF 551", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHex(c.in), c.want) << '"' << c.in << '"';
}

TEST(Mix, InterpolatesAndClampsEachChannel) {
  struct Case {
    RGB a, b;
    double t;
    RGB want;
  };
  // In the 0.35 case red is 24 + 231 * 0.35 = 104.85, so 105, and blue falls from 24 to 15.6, so
  // 16. At t = 2 red stops at 255 while green still doubles from 77 to 154.
  const Case cases[] = {
      {{0, 0, 0}, {255, 77, 0}, 0.5, {128, 39, 0}},
      {{0, 0, 0}, {255, 77, 0}, 2, {255, 154, 0}},
      {{0, 0, 0}, {255, 77, 0}, -1, {0, 0, 0}},
      {{10, 20, 30}, {10, 20, 30}, 0.3, {10, 20, 30}},
      {{0x18, 0x18, 0x18}, BrandOrange, 0.35, {105, 43, 16}},
      {{200, 0, 0}, {0, 0, 200}, 0, {200, 0, 0}},
      {{200, 0, 0}, {0, 0, 200}, 1, {0, 0, 200}},
  };
  for (const auto& c : cases) {
    RGB got = Mix(c.a, c.b, c.t);
    EXPECT_EQ(got, c.want) << "t=" << c.t << " got " << Hex(got);
  }
}

TEST(ToRGB, ClampsAndRoundsHalfUp) {
  EXPECT_EQ(ToRGB(-3, 255.4, 300), (RGB{0, 255, 255}));
  // 1.49 + 0.5 is 1.99, whose floor is 1; the exact halves go up.
  EXPECT_EQ(ToRGB(0.5, 1.49, 127.5), (RGB{1, 1, 128}));
}

TEST(Seq, ForegroundSequencePerProfile) {
  EXPECT_EQ(lib::testing::Unkeyed(Seq(theme::Profile::TrueColor, BrandOrange)), "\x1b[38;2;255;77;0m");
  EXPECT_EQ(lib::testing::Unkeyed(Seq(theme::Profile::ANSI256, RGB{255, 0, 0})), "\x1b[38;5;196m");
  // Without colour the parameters are empty, and terminals read ESC "[m" as a reset.
  EXPECT_EQ(lib::testing::Unkeyed(Seq(theme::Profile::Ascii, BrandOrange)), "\x1b[m");
  EXPECT_EQ(Hex(BrandPeach), "#FF8551");
}

// Holds a copy of the real seams during a test. The replacement query captures this fixture, so it
// must not stay installed after the fixture is gone; TearDown sees to that.
class DetectBackgroundTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = Seams(); }
  void TearDown() override { Seams() = saved_; }
  void Terminal(bool is_tty, std::optional<std::string> answer) {
    Seams().stdout_is_terminal = [is_tty] { return is_tty; };
    // The answer is captured by value, as the function runs after Terminal has returned.
    Seams().query = [this, answer] {
      ++asked_;
      return answer;
    };
  }
  int asked_ = 0;

 private:
  BackgroundSeams saved_;
};

TEST_F(DetectBackgroundTest, TakesTheTerminalsAnswerOrTheModesDefault) {
  struct Case {
    const char* name;
    bool light;
    bool tty;
    std::optional<std::string> answer;
    RGB want;
  };
  // "282a36" would pass ParseHex, but a background answer must carry the "#". "#zz0000" has the
  // right form and fails on its digits. Pure black is refused only for the light theme.
  const Case cases[] = {
      {"black answer, light", true, true, "#000000", LightBackground},
      {"black answer, dark", false, true, "#000000", RGB{0, 0, 0}},
      {"light terminal", true, true, "#fdf6e3", RGB{0xFD, 0xF6, 0xE3}},
      {"dark terminal", false, true, "#282a36", RGB{0x28, 0x2A, 0x36}},
      {"no answer, dark", false, true, std::nullopt, DarkBackground},
      {"no answer, light", true, true, std::nullopt, LightBackground},
      {"answer without hash", false, true, "282a36", DarkBackground},
      {"bad answer", false, true, "#zz0000", DarkBackground},
  };
  for (const auto& c : cases) {
    Terminal(c.tty, c.answer);
    EXPECT_EQ(DetectBackground(c.light), c.want) << c.name;
  }
}

TEST_F(DetectBackgroundTest, AsksNothingWhenStandardOutputIsNoTerminal) {
  // The answer is a valid colour, so getting the defaults can only come from the terminal check.
  Terminal(false, "#123456");
  EXPECT_EQ(DetectBackground(false), DarkBackground);
  EXPECT_EQ(DetectBackground(true), LightBackground);
  EXPECT_EQ(asked_, 0);
}

}  // namespace
}  // namespace brand
