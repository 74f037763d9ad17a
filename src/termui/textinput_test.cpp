/*
 * Drives TextInput by handing key messages straight to Update and checks the value, the caret
 * index and the rendered line; a Spinner test checks the same id and tag rule for its ticks. The
 * builders make one message each, and Type turns a compact script into a run of them. The commands
 * that Focus and Update return are not run, so no timer takes part and a focused caret stays in
 * its lit phase.
 */
#include "termui/textinput.h"

#include <gtest/gtest.h>

#include "lib/testutil.h"
#include "lib/text.h"
#include "termui/spinner.h"
#include "termui/text.h"

namespace termui {
namespace {

KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = std::move(name);
  return k;
}

KeyMsg Chars(std::string text) {
  KeyMsg k;
  k.type = KeyType::Runes;
  k.name = text;
  k.text = std::move(text);
  return k;
}

KeyMsg Paste(std::string text) {
  KeyMsg k = Chars(text);
  k.paste = true;
  k.name = "[" + text + "]";
  return k;
}

// Feeds keys: plain characters as typed text, "<name>" as a named key.
void Type(TextInput& in, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    // The length test lets "<>" through as typed text. Typed text is sent one code point at a
    // time, as separate key presses.
    if (k.size() > 2 && k.front() == '<' && k.back() == '>') {
      in.Update(Key(k.substr(1, k.size() - 2)));
    } else {
      for (char32_t r : lib::DecodeRunes(k)) {
        std::string s;
        lib::AppendRune(s, r);
        in.Update(Chars(s));
      }
    }
  }
}

TextInput Focused(int limit = 0, int width = 0) {
  TextInput in;
  in.char_limit = limit;
  in.width = width;
  (void)in.Focus();
  return in;
}

TEST(TextInput, Editing) {
  struct Case {
    std::vector<std::string> keys;
    std::string value;
    int pos;
  };
  // In the word rows, Ctrl+W on "one two  three" takes "three" only and leaves both spaces. Two
  // steps left in "one two three" go from 13 to 8 to 4, where Alt+D removes "two"; the steps right
  // stop at 3 and 7, so "!" lands just after "two".
  const Case cases[] = {
      {{"hello", "<left>", "<left>", "X"}, "helXlo", 4},
      {{"hello", "<home>", "X", "<end>", "Y"}, "XhelloY", 7},
      {{"hello", "<ctrl+a>", "<delete>", "<ctrl+e>", "<backspace>"}, "ell", 3},
      {{"hello world", "<left>", "<left>", "<ctrl+k>"}, "hello wor", 9},
      {{"hello world", "<left>", "<left>", "<ctrl+u>"}, "ld", 0},
      {{"one two  three", "<ctrl+w>"}, "one two  ", 9},
      {{"one two", "<alt+backspace>", "<ctrl+w>"}, "", 0},
      {{"one two three", "<alt+left>", "<alt+left>", "<alt+d>"}, "one  three", 4},
      {{"one two three", "<home>", "<alt+right>", "<ctrl+right>", "!"}, "one two! three", 8},
      {{"ab", "<ctrl+b>", "<ctrl+b>", "<ctrl+b>", "<ctrl+f>", "<ctrl+h>"}, "b", 0},
      {{"é日x", "<left>", "<backspace>"}, "éx", 1},
      {{"x", "<up>", "<pgdown>", "<unknown>"}, "x", 1},
  };
  for (const auto& c : cases) {
    TextInput in = Focused();
    Type(in, c.keys);
    EXPECT_EQ(in.Value(), c.value) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(in.Position(), c.pos) << ::testing::PrintToString(c.keys);
  }
}

TEST(TextInput, LimitPasteAndFocus) {
  TextInput in = Focused(20);
  Type(in, {"abcdefghijklmnopqrstuvwxy"});
  EXPECT_EQ(in.Value(), "abcdefghijklmnopqrst");
  TextInput wide = Focused();
  // Only the ESC byte of the colour sequence is a control character, so "[31m" stays as text; the
  // tab goes without a space in its place.
  wide.Update(Paste("one\r\ntwo\nthree\rfour\tfive\x1b[31m"));
  EXPECT_EQ(wide.Value(), "one two three fourfive[31m") << "line breaks become spaces, control characters go";
  in.Reset();
  in.Update(Paste(std::string(30, 'p')));
  EXPECT_EQ(in.Value(), std::string(20, 'p'));
  // Alt with a letter is not typing; a blurred input takes nothing.
  KeyMsg alt = Chars("x");
  alt.alt = true;
  alt.name = "alt+x";
  in.Update(alt);
  EXPECT_EQ(in.Value(), std::string(20, 'p'));
  in.Reset();
  in.Blur();
  Type(in, {"abc"});
  EXPECT_EQ(in.Value(), "");
  in.SetValue("a\nb");
  EXPECT_EQ(in.Value(), "a b");
}

TEST(TextInput, ViewScrollsToKeepTheCaretInSight) {
  TextInput in = Focused(20, 10);
  in.prompt = "> ";
  in.cursor_style = Style().Reverse().Profile(theme::Profile::Ascii);
  Type(in, {"abcdefghijklmnopqrst"});
  // The tail and the caret after it: nine characters and one cell for the caret.
  EXPECT_EQ(lib::testing::Unkeyed(in.View()), "> lmnopqrst\x1b[7m \x1b[0m");
  // The width of 10 covers text and caret; the prompt adds its own 2 cells.
  EXPECT_EQ(Width(in.View()), 12);
  Type(in, {"<home>"});
  EXPECT_EQ(lib::testing::Unkeyed(in.View()), "> \x1b[7ma\x1b[0mbcdefghij");
  // End scrolls to offset 11 again; stepping left needs no scroll, as 8 letters and the caret's
  // cell fit in 10.
  Type(in, {"<end>", "<left>"});
  EXPECT_EQ(lib::testing::Unkeyed(in.View()), "> lmnopqrs\x1b[7mt\x1b[0m") << "the caret on the last character";

  TextInput wide = Focused(0, 4);
  wide.cursor_style = Style().Profile(theme::Profile::Ascii);
  Type(wide, {"日本語"});
  // 6 cells and the caret do not fit in 4, nor do 4 and the caret, so two characters scroll out.
  EXPECT_EQ(StripAnsi(wide.View()), "> 語 ") << "a wide character takes two of the four cells";
}

TEST(TextInput, PlaceholderPasswordAndBlink) {
  TextInput in = Focused();
  in.placeholder = "type here";
  in.cursor_style = Style().Reverse().Profile(theme::Profile::Ascii);
  EXPECT_EQ(lib::testing::Unkeyed(in.View()), "> \x1b[7mt\x1b[0mype here");
  in.echo = EchoMode::Password;
  Type(in, {"pass日"});
  // The last character is two cells wide but gets one mask character like the rest; the blank at
  // the end is the caret.
  EXPECT_EQ(StripAnsi(in.View()), "> ••••• ");
  EXPECT_EQ(in.Value(), "pass日");

  EXPECT_TRUE(in.Blink());
  in.Blur();
  EXPECT_FALSE(in.Blink()) << "a blurred input does not blink";
  EXPECT_EQ(StripAnsi(in.View()), "> •••••") << "nor shows the caret";
}

TEST(Spinner, TakesOnlyItsOwnCurrentTick) {
  Spinner a({"1", "2", "3"}, std::chrono::milliseconds(10));
  Spinner b({"x", "y"}, std::chrono::milliseconds(10));
  EXPECT_NE(a.ID(), b.ID());
  EXPECT_EQ(a.View(), "1");
  SpinnerTickMsg first{a.ID(), 0, {}};
  // Accepting a tick moves the tag on, from 0 to 1 here, which is why the later ticks carry 1 and
  // 2.
  EXPECT_TRUE(a.Update(first));
  EXPECT_EQ(a.View(), "2");
  // A restart sent a second tick with the same tag: it is dropped, no second chain.
  EXPECT_FALSE(a.Update(first));
  EXPECT_EQ(a.View(), "2");
  EXPECT_FALSE(a.Update(SpinnerTickMsg{b.ID(), 1, {}})) << "another spinner's tick";
  EXPECT_TRUE(a.Update(SpinnerTickMsg{a.ID(), 1, {}}));
  EXPECT_TRUE(a.Update(SpinnerTickMsg{a.ID(), 2, {}}));
  EXPECT_EQ(a.View(), "1") << "the frames wrap";
}

}  // namespace
}  // namespace termui
