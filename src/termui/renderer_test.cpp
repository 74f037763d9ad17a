#include "termui/renderer.h"

#include <gtest/gtest.h>

#include "lib/plaintext.h"
#include "lib/style_key.h"
#include "lib/testutil.h"
#include "termui/screen_testutil.h"
#include "termui/text.h"

namespace termui {
namespace {

using lib::testing::Keyed;
using lib::testing::Unkeyed;
using testing::Screen;

TEST(Renderer, FirstFrameIsDrawnWholeAndAnIdenticalOneWritesNothing) {
  Renderer r;
  r.Resize(20, 5);
  Screen s(20, 5);
  std::string out = r.Render("one\ntwo\nthree");
  s.Feed(out);
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"one", "two", "three", "", ""}));
  EXPECT_EQ(r.Render("one\ntwo\nthree"), "");
  EXPECT_EQ(r.Render(""), "") << "an empty frame draws nothing";
}

TEST(Renderer, WritesOnlyTheLinesThatChangedFromTheirFirstDifferentCell) {
  Renderer r;
  r.Resize(40, 6);
  Screen s(40, 6);
  s.Feed(r.Render("tui demo\nsize 40x6\nkey \"a\"\nrow 01"));
  std::string out = r.Render("tui demo\nsize 40x6\nkey \"b\"\nrow 01");
  // Cursor to row 3, column 6, the new character and the rest of the line, and the
  // rest of the row cleared.
  EXPECT_EQ(out, "\x1b[3;6Hb\"\x1b[K");
  s.Feed(out);
  EXPECT_EQ(s.Rows()[2], "key \"b\"");

  // A shorter frame clears the rows it no longer uses; a shorter line its old tail.
  out = r.Render("tui demo\nsize 4");
  s.Feed(out);
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"tui demo", "size 4", "", "", "", ""}));
}

TEST(Renderer, AStyledOrNonAsciiLineIsWrittenFromWhereItIsSafe) {
  Renderer r;
  r.Resize(40, 3);
  Screen s(40, 3);
  s.Feed(r.Render(Keyed("\x1b[1mbold\x1b[0m x\ncafe\u0301 1")));
  // The shared start holds an escape: the line goes out whole. The second line's
  // shared start ends before a combining mark: the letter before it is written again.
  std::string out = r.Render(Keyed("\x1b[1mbold\x1b[0m y\ncafe\u0301 2"));
  EXPECT_NE(out.find("\x1b[1H\x1b[1mbold"), std::string::npos) << ::testing::PrintToString(out);
  EXPECT_NE(out.find("\x1b[2;4He\u0301 2"), std::string::npos) << ::testing::PrintToString(out);
  s.Feed(out);
  EXPECT_EQ(s.Rows()[0], "bold y");
}

TEST(Renderer, CutsLinesToTheWidthAndTheFrameToTheHeight) {
  Renderer r;
  r.Resize(6, 2);
  Screen s(6, 2);
  std::string out = r.Render(Keyed("\x1b[31m日本語です\x1b[0m\n1234567890\nthird"));
  s.Feed(out);
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"日本語", "123456"}));
  EXPECT_EQ(s.ScrolledLines(), 0) << "the frame never scrolls the screen";
  // The cut coloured line is reset at the cut, and what reaches the terminal carries
  // no key.
  EXPECT_NE(out.find("\x1b[31m日本語\x1b[0m"), std::string::npos) << ::testing::PrintToString(out);
  EXPECT_EQ(out.find(lib::SgrKey()), std::string::npos);
  // A line that fills the row is not followed by a clear, which would take its last cell.
  EXPECT_EQ(out.find("123456\x1b[K"), std::string::npos);
}

TEST(Renderer, ResizeAndInvalidateRepaintEverything) {
  Renderer r;
  r.Resize(20, 4);
  r.Render("a\nb");
  EXPECT_EQ(r.Render("a\nb"), "");
  r.Resize(10, 4);
  std::string full = r.Render("a\nb");
  EXPECT_TRUE(full.starts_with("\x1b[H")) << ::testing::PrintToString(full);
  Screen s(10, 4);
  s.Feed("garbage\r\ngarbage\r\ngarbage");
  s.Feed(full);
  EXPECT_EQ(s.Rows(), (std::vector<std::string>{"a", "b", "", ""}));
  r.Invalidate();
  EXPECT_EQ(r.Render("a\nb"), full);
}

TEST(Text, WidthsCutsAndEscapeRemoval) {
  EXPECT_EQ(Width("\x1b[38;2;255;77;0mcolour\x1b[0m"), 6);
  EXPECT_EQ(Width("\x1b]8;;https://x\x07link\x1b]8;;\x1b\\"), 4);
  EXPECT_EQ(Width("日本語"), 6);
  EXPECT_EQ(Width("e\u0301"), 1);
  EXPECT_EQ(StripAnsi("\x1b[1;31mred\x1b[0m \x1b]0;title\x07plain \x1b[?25h"), "red plain ");
  EXPECT_EQ(StripAnsi("tail \x1b[3"), "tail ");

  struct Cut {
    std::string in;
    int w;
    std::string out;
  };
  const Cut cuts[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"日本語", 5, "日本"},  // the third would straddle the edge
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {"\x1b[1mbold\x1b[0m", 2, "\x1b[1mbo\x1b[0m"},
      {"abc", 0, "abc"},
  };
  // The cut's reset is one of the program's own styles: it passes the renderer.
  for (const auto& c : cuts) {
    EXPECT_EQ(Unkeyed(CutLine(Keyed(c.in), c.w)), c.out) << ::testing::PrintToString(c.in) << " " << c.w;
  }
  EXPECT_EQ(CutLine(lib::Sgr("1") + "bold", 2), lib::Sgr("1") + "bo" + lib::SgrReset());
  // The width of a keyed text is that of its characters alone.
  EXPECT_EQ(Width(lib::Sgr("38;2;255;77;0") + "colour" + lib::SgrReset()), 6);
  bool cut = false;
  CutLine("abc", 5, &cut);
  EXPECT_FALSE(cut);
  CutLine("abcdef", 5, &cut);
  EXPECT_TRUE(cut);
  auto [head, tail] = SplitLine("日本語", 1);
  EXPECT_EQ(head, "日") << "a character wider than the width still moves the split on";
  EXPECT_EQ(tail, "本語");
}

}  // namespace
}  // namespace termui

namespace termui {
namespace {

// The renderer's own controls: home, moves, clearing, resets and line breaks.
std::string WithoutRendererControls(std::string bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes.compare(i, 2, "\r\n") == 0) {
      out += '\n';
      i += 2;
      continue;
    }
    if (bytes.compare(i, 2, "\x1b[") == 0) {
      std::size_t j = i + 2;
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) ++j;
      if (j < bytes.size() && (bytes[j] == 'H' || bytes[j] == 'K' || bytes[j] == 'J')) {
        i = j + 1;
        continue;
      }
    }
    out += bytes[i++];
  }
  return out;
}

TEST(Renderer, AFrameCanShowNoOutsideSequenceWhateverPathItTook) {
  // A label the program painted, and outside text joined to it without a painter.
  const std::string label = lib::Sgr("1") + "Path" + lib::SgrReset() + " ";
  const std::string shown_label = "\x1b[1mPath\x1b[0m ";
  struct Case {
    const char* name;
    std::string line;
    std::string shown;  // the row as the screen shows it
    std::string bytes;  // the row's bytes without the renderer's own controls
  };
  const std::vector<Case> cases = {
      {"C0 and DEL", "a\x07\x08\rb\x7f" "c", "abc", "abc"},
      {"C1", "a\xc2\x85\xc2\x9c" "b", "ab", "ab"},
      {"CSI that is no style", "a\x1b[?1049l\x1b[2J\x1b[Hb", "ab", "ab"},
      {"OSC title by BEL", "a\x1b]0;owned\x07" "b", "ab", "ab"},
      {"OSC clipboard by ST", "a\x1b]52;c;ZWNobw==\x1b\\b", "ab", "ab"},
      {"DCS", "a\x1bP1$r0m\x1b\\b", "ab", "ab"},
      {"unfinished OSC", "a\x1b]52;c;ZWNobw==", "a", "a"},
      {"8-bit CSI", "a\xc2\x9b" "2Jb", "ab", "ab"},
      {"bidi override", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c", "abc", "abc"},
      {"outside style removed", "\x1b[1mbold\x1b[0m", "bold", "bold"},
      {"own style kept, written bare", lib::Sgr("1") + "bold" + lib::SgrReset(), "bold", "\x1b[1mbold\x1b[0m"},
      {"conceal joined to a painted label", label + "\x1b[8msecret", "Path secret", shown_label + "secret"},
      {"blink and red joined", label + "\x1b[5;31mx\x1b[0m", "Path x", shown_label + "x"},
      {"truecolour joined", label + "\x1b[38;2;255;0;0mx", "Path x", shown_label + "x"},
      {"bare reset joined", label + "a\x1b[mb", "Path ab", shown_label + "ab"},
      {"8-bit CSI style joined", label + "a\xc2\x9b" "8mb", "Path ab", shown_label + "ab"},
      {"a number like the key joined", label + "a\x1b[123456789012345678;8mb", "Path ab", shown_label + "ab"},
      {"emoji and wide kept", "\xf0\x9f\x9a\x80 \xe6\xbc\xa2", "\xf0\x9f\x9a\x80 \xe6\xbc\xa2",
       "\xf0\x9f\x9a\x80 \xe6\xbc\xa2"},
      {"emoji and wide joined", label + "\xf0\x9f\x9a\x80\x1b[8m\xe6\xbc\xa2", "Path \xf0\x9f\x9a\x80\xe6\xbc\xa2",
       shown_label + "\xf0\x9f\x9a\x80\xe6\xbc\xa2"},
  };
  for (const Case& c : cases) {
    for (bool full : {true, false}) {
      Renderer r;
      r.Resize(30, 4);
      Screen s(30, 4);
      if (!full) s.Feed(r.Render("title\nbefore"));
      std::string out = r.Render("title\n" + c.line);
      s.Feed(out);
      // A styled row that leaves a style open gets the renderer's reset after it.
      std::string bytes = c.bytes;
      if (bytes.find('\x1b') != std::string::npos && !bytes.ends_with("\x1b[0m")) bytes += "\x1b[0m";
      const std::string rest = WithoutRendererControls(out);
      if (full) {
        EXPECT_EQ(rest, "title\n" + bytes) << c.name;
      } else {
        // Only the changed part of the row is written.
        EXPECT_TRUE(bytes.ends_with(rest)) << c.name << ": " << ::testing::PrintToString(rest);
      }
      EXPECT_EQ(out.find(lib::SgrKey()), std::string::npos) << c.name;
      EXPECT_EQ(s.Rows()[1], c.shown) << c.name;
    }
  }
}

}  // namespace
}  // namespace termui
