#include "lib/plaintext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CleanCase {
  const char* name;
  std::string in;
  std::string plain;   // PlainText
  std::string styled;  // StyledText
};

// One row per family of what a terminal would act on, and the text that must stay.
std::vector<CleanCase> Cases() {
  const std::string bold = "\x1b[1m";
  const std::string reset = "\x1b[0m";
  const std::string rgb = "\x1b[38;2;10;20;30m";
  return {
      {"plain ascii", "mock start --port 8787", "mock start --port 8787", "mock start --port 8787"},
      {"line feed and tab kept", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"other C0 removed", std::string("a\x01\x07\x08\rb\x0b\x0c\x00z", 11), "abz", "abz"},
      {"DEL removed", "a\x7f" "b", "ab", "ab"},
      {"C1 as UTF-8 removed", "a\xc2\x80\xc2\x85\xc2\x9c" "b", "ab", "ab"},
      {"invalid UTF-8 becomes U+FFFD", "a\x9b" "31mb\xff", "a\xef\xbf\xbd" "31mb\xef\xbf\xbd", "a\xef\xbf\xbd" "31mb\xef\xbf\xbd"},
      {"SGR from outside", bold + "name" + reset, "name", bold + "name" + reset},
      {"truecolour SGR", rgb + "x" + reset, "x", rgb + "x" + reset},
      {"alternate screen is no style", "a\x1b[?1049hb\x1b[?1049l", "ab", "ab"},
      {"cursor and erase are no style", "a\x1b[2J\x1b[H\x1b[5Ab\x1b[K", "ab", "ab"},
      {"CSI with intermediate", "a\x1b[1 qb", "ab", "ab"},
      {"OSC title ended by BEL", "a\x1b]0;owned\x07" "b", "ab", "ab"},
      {"OSC 52 clipboard ended by ST", "a\x1b]52;c;ZWNobyBoaQ==\x1b\\b", "ab", "ab"},
      {"OSC 8 link keeps its text", "\x1b]8;;https://e.example\x1b\\link\x1b]8;;\x1b\\", "link", "link"},
      {"OSC ended by 8-bit ST", "a\x1b]2;t\xc2\x9c" "b", "ab", "ab"},
      {"DCS payload", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab", "ab"},
      {"APC, PM and SOS payloads", "a\x1b_apc\x1b\\b\x1b^pm\x1b\\c\x1bXsos\x1b\\d", "abcd", "abcd"},
      {"8-bit CSI and OSC", "a\xc2\x9b" "2Jb\xc2\x9d" "0;t\x07" "c", "abc", "abc"},
      {"8-bit CSI SGR is not kept", "a\xc2\x9b" "1mb", "ab", "ab"},
      {"other escapes lose their ESC", "a\x1b" "cb\x1b" "7c\x1b(Bd", "acb7c(Bd", "acb7c(Bd"},
      {"unfinished OSC runs to the end", "a\x1b]52;c;ZWNobw==", "a", "a"},
      {"unfinished CSI runs to the end", "a\x1b[31", "a", "a"},
      {"lone ESC at the end", "a\x1b", "a", "a"},
      {"ESC before a control", "a\x1b\nb", "a\nb", "a\nb"},
      {"ESC inside an OSC starts anew", "a\x1b]0;t\x1b[1mb", "ab", "a\x1b[1mb"},
      {"CSI broken by a control", "a\x1b[3\nb", "a\nb", "a\nb"},
      {"bidi overrides and isolates", "a\xe2\x80\xae" "b\xe2\x80\xaa\xe2\x81\xa6" "c\xe2\x81\xa9", "abc", "abc"},
      {"emoji, wide and combining kept", "\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 \xe2\x80\x8d",
       "\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 \xe2\x80\x8d",
       "\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 \xe2\x80\x8d"},
      {"U+FFFD itself kept", "\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"empty", "", "", ""},
  };
}

TEST(PlainText, RemovesEveryControlFamilyAndKeepsText) {
  for (const CleanCase& c : Cases()) {
    EXPECT_EQ(lib::PlainText(c.in), c.plain) << c.name;
    EXPECT_EQ(lib::StyledText(c.in), c.styled) << c.name;
    EXPECT_EQ(lib::NeedsCleaning(c.in), c.in != c.plain) << c.name;
    // Cleaning is done once: a cleaned text has nothing left to clean.
    EXPECT_EQ(lib::PlainText(c.plain), c.plain) << c.name;
    EXPECT_FALSE(lib::NeedsCleaning(c.plain)) << c.name;
  }
}

TEST(PlainText, LongUnterminatedPayloadIsLinear) {
  // A megabyte of an OSC that never ends, and one of escape bytes: both go, quickly.
  std::string osc = "\x1b]52;c;" + std::string(1 << 20, 'A');
  EXPECT_EQ(lib::PlainText("x" + osc), "x");
  std::string escs(1 << 20, '\x1b');
  EXPECT_EQ(lib::PlainText(escs + "\ny"), "\ny");
}

TEST(CleanWriter, JoinsWhatOneWriteCutAndDropsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool keep_styles;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"character cut between writes", {"caf\xc3", "\xa9 \xf0\x9f", "\x9a\x80"}, false, "caf\xc3\xa9 \xf0\x9f\x9a\x80"},
      {"style cut between writes", {"a\x1b[3", "1mred\x1b", "[0m"}, true, "a\x1b[31mred\x1b[0m"},
      {"style cut, styles off", {"a\x1b[3", "1mred"}, false, "ared"},
      {"alternate screen cut between writes", {"a\x1b[?10", "49hb"}, true, "ab"},
      {"unfinished OSC ends with its write", {"a\x1b]0;tit", "le\x07" "b"}, true, "ale" "b"},
      {"plain writes pass", {"one\n", "two\n"}, true, "one\ntwo\n"},
      {"carriage returns become line feeds", {"50%\r75%\r\n", "100%\r", "\ndone\r", "x"}, false, "50%\n75%\n100%\ndone\nx"},
  };
  for (const Case& c : cases) {
    lib::StringWriter sink;
    lib::CleanWriter w(sink, c.keep_styles);
    for (const std::string& s : c.writes) ASSERT_FALSE(w.Write(s)) << c.name;
    EXPECT_EQ(sink.str(), c.want) << c.name;
    EXPECT_EQ(&w.Exact(), &sink) << c.name;
  }
}

TEST(CleanWriter, ExactBytesBypassTheCleaning) {
  lib::StringWriter sink;
  lib::CleanWriter w(sink, false);
  ASSERT_FALSE(w.Exact().Write("{\"t\":\"\xe2\x80\xae\"}\n"));
  ASSERT_FALSE(w.Write("{\"t\":\"\xe2\x80\xae\"}\n"));
  EXPECT_EQ(sink.str(), "{\"t\":\"\xe2\x80\xae\"}\n{\"t\":\"\"}\n");
}

}  // namespace
