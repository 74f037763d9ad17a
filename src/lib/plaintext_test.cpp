#include "lib/plaintext.h"

#include <gtest/gtest.h>

#include "lib/style_key.h"

#include <string>
#include <vector>

namespace {

struct CleanCase {
  const char* name;
  std::string in;
  std::string plain;   // PlainText
  std::string styled;  // StyledText: the program's own styles kept, written bare
  std::string keyed;   // KeyedText: the program's own styles kept as they are
};

// A row whose text holds none of the program's own styles: all three give plain.
CleanCase Same(const char* name, std::string in, std::string plain) {
  return {name, std::move(in), plain, plain, plain};
}

// One row per family of what a terminal would act on, and the text that must stay.
std::vector<CleanCase> Cases() {
  const std::string bold = "\x1b[1m";
  const std::string reset = "\x1b[0m";
  const std::string rgb = "\x1b[38;2;10;20;30m";
  const std::string key(lib::SgrKey());
  const std::string own_bold = lib::Sgr("1");
  const std::string own_reset = lib::SgrReset();
  const std::string own_rgb = lib::Sgr("38;2;10;20;30");
  return {
      Same("plain ascii", "mock start --port 8787", "mock start --port 8787"),
      Same("line feed and tab kept", "a\tb\nc", "a\tb\nc"),
      Same("other C0 removed", std::string("a\x01\x07\x08\rb\x0b\x0c\x00z", 11), "abz"),
      Same("DEL removed", "a\x7f" "b", "ab"),
      Same("C1 as UTF-8 removed", "a\xc2\x80\xc2\x85\xc2\x9c" "b", "ab"),
      Same("invalid UTF-8 becomes U+FFFD", "a\x9b" "31mb\xff", "a\xef\xbf\xbd" "31mb\xef\xbf\xbd"),
      // Only the program's own styles pass, and they leave without their key.
      {"own bold", own_bold + "name" + own_reset, "name", bold + "name" + reset, own_bold + "name" + own_reset},
      {"own truecolour", own_rgb + "x" + own_reset, "x", rgb + "x" + reset, own_rgb + "x" + own_reset},
      {"own bare reset", lib::Sgr("") + "x", "x", "\x1b[mx", lib::Sgr("") + "x"},
      Same("SGR from outside", bold + "name" + reset, "name"),
      Same("truecolour SGR from outside", rgb + "x" + reset, "x"),
      Same("conceal and blink from outside", "a\x1b[8mb\x1b[5;31mc\x1b[m", "abc"),
      Same("another number first", "a\x1b[123456789012345678;8mb", "ab"),
      Same("the key not first", "a\x1b[8;" + key + "mb", "ab"),
      Same("the key with one more digit", "a\x1b[" + key + "0;8mb", "ab"),
      Same("the key cut short", "a\x1b[" + key.substr(0, key.size() - 1) + ";8mb", "ab"),
      Same("the key then a colon", "a\x1b[" + key + ":8mb", "ab"),
      Same("the key in another CSI", "a\x1b[" + key + ";2Jb\x1b[" + key + " qc", "abc"),
      Same("the key in the 8-bit CSI", "a\xc2\x9b" + key + ";8mb", "ab"),
      Same("alternate screen is no style", "a\x1b[?1049hb\x1b[?1049l", "ab"),
      Same("cursor and erase are no style", "a\x1b[2J\x1b[H\x1b[5Ab\x1b[K", "ab"),
      Same("CSI with intermediate", "a\x1b[1 qb", "ab"),
      Same("OSC title ended by BEL", "a\x1b]0;owned\x07" "b", "ab"),
      Same("OSC 52 clipboard ended by ST", "a\x1b]52;c;ZWNobyBoaQ==\x1b\\b", "ab"),
      Same("OSC 8 link keeps its text", "\x1b]8;;https://e.example\x1b\\link\x1b]8;;\x1b\\", "link"),
      Same("OSC ended by 8-bit ST", "a\x1b]2;t\xc2\x9c" "b", "ab"),
      Same("DCS payload", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"),
      Same("APC, PM and SOS payloads", "a\x1b_apc\x1b\\b\x1b^pm\x1b\\c\x1bXsos\x1b\\d", "abcd"),
      Same("8-bit CSI and OSC", "a\xc2\x9b" "2Jb\xc2\x9d" "0;t\x07" "c", "abc"),
      Same("8-bit CSI SGR is not kept", "a\xc2\x9b" "1mb", "ab"),
      Same("other escapes lose their ESC", "a\x1b" "cb\x1b" "7c\x1b(Bd", "acb7c(Bd"),
      Same("unfinished OSC runs to the end", "a\x1b]52;c;ZWNobw==", "a"),
      Same("unfinished CSI runs to the end", "a\x1b[31", "a"),
      Same("unfinished own style runs to the end", "a" + own_bold.substr(0, own_bold.size() - 1), "a"),
      Same("lone ESC at the end", "a\x1b", "a"),
      Same("ESC before a control", "a\x1b\nb", "a\nb"),
      {"ESC inside an OSC starts anew", "a\x1b]0;t" + own_bold + "b", "ab", "a" + bold + "b", "a" + own_bold + "b"},
      Same("outside SGR inside an OSC", "a\x1b]0;t\x1b[8mb", "ab"),
      Same("CSI broken by a control", "a\x1b[3\nb", "a\nb"),
      Same("bidi overrides and isolates", "a\xe2\x80\xae" "b\xe2\x80\xaa\xe2\x81\xa6" "c\xe2\x81\xa9", "abc"),
      Same("emoji, wide and combining kept", "\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 \xe2\x80\x8d",
           "\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 e\xcc\x81 \xe2\x80\x8d"),
      Same("U+FFFD itself kept", "\xef\xbf\xbd", "\xef\xbf\xbd"),
      Same("empty", "", ""),
  };
}

TEST(PlainText, RemovesEveryControlFamilyAndKeepsText) {
  for (const CleanCase& c : Cases()) {
    EXPECT_EQ(lib::PlainText(c.in), c.plain) << c.name;
    EXPECT_EQ(lib::StyledText(c.in), c.styled) << c.name;
    EXPECT_EQ(lib::KeyedText(c.in), c.keyed) << c.name;
    EXPECT_EQ(lib::NeedsCleaning(c.in), c.in != c.plain) << c.name;
    // Cleaning is done once: a cleaned text has nothing left to clean.
    EXPECT_EQ(lib::PlainText(c.plain), c.plain) << c.name;
    EXPECT_FALSE(lib::NeedsCleaning(c.plain)) << c.name;
    // What StyledText wrote is past the boundary: its bare styles are not the program's
    // own any more, and a second boundary removes them.
    EXPECT_EQ(lib::StyledText(c.styled), c.plain) << c.name;
    EXPECT_EQ(lib::KeyedText(c.keyed), c.keyed) << c.name;
    // Written bare, the keyed text is what StyledText writes.
    EXPECT_EQ(lib::UnkeyStyles(c.keyed), c.styled) << c.name;
  }
}

TEST(StyleKey, IsOneLongNumberForTheProcess) {
  std::string_view key = lib::SgrKey();
  ASSERT_EQ(key.size(), 18u);
  EXPECT_NE(key.front(), '0');
  for (char c : key) EXPECT_TRUE(c >= '0' && c <= '9') << key;
  EXPECT_EQ(lib::SgrKey().data(), key.data());
  EXPECT_EQ(lib::Sgr("1;31"), "\x1b[" + std::string(key) + ";1;31m");
  EXPECT_EQ(lib::SgrReset(), lib::Sgr("0"));
  // A keyed sequence cut to fit the longest the program makes still fits what a
  // cleaning writer holds back between two writes.
  EXPECT_LE(lib::Sgr("1;2;4;7;38;2;255;255;255;48;2;255;255;255").size(), lib::CleanWriter::kMaxHeld);
}

TEST(StyleKey, UnkeyStylesTouchesNothingElse) {
  const std::string key(lib::SgrKey());
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own styles written bare", lib::Sgr("1") + "a" + lib::SgrReset(), "\x1b[1ma\x1b[0m"},
      {"terminal controls kept", "\r\x1b[K" + lib::Sgr("33") + "x\x1b[2A\x1b[J", "\r\x1b[K\x1b[33mx\x1b[2A\x1b[J"},
      {"the key in another CSI kept as it is", "\x1b[" + key + ";2J", "\x1b[" + key + ";2J"},
      {"a longer number kept as it is", "\x1b[" + key + "1;1m", "\x1b[" + key + "1;1m"},
      {"unfinished at the end", "a\x1b[" + key, "a\x1b[" + key},
      {"wide text kept", "\xe6\xbc\xa2" + lib::Sgr("1") + "\xf0\x9f\x9a\x80", "\xe6\xbc\xa2\x1b[1m\xf0\x9f\x9a\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::UnkeyStyles(c.in), c.want) << c.name;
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
  const std::string red = lib::Sgr("31");
  const std::string reset = lib::SgrReset();
  const std::vector<Case> cases = {
      {"character cut between writes", {"caf\xc3", "\xa9 \xf0\x9f", "\x9a\x80"}, false, "caf\xc3\xa9 \xf0\x9f\x9a\x80"},
      {"own style cut between writes", {"a" + red.substr(0, 4), red.substr(4) + "red\x1b", reset.substr(1)}, true,
       "a\x1b[31mred\x1b[0m"},
      {"own style cut inside the key", {"a" + red.substr(0, 11), red.substr(11) + "red"}, true, "a\x1b[31mred"},
      {"own style cut, styles off", {"a" + red.substr(0, 4), red.substr(4) + "red"}, false, "ared"},
      {"outside style cut between writes", {"a\x1b[3", "1mred\x1b", "[0m"}, true, "ared"},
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

// A line the program paints (its own label, keyed) with an outside text joined to it
// without a painter, as `ui.Println(p.Strong("Path") + " " + path)` does: on a colour
// stream the label keeps its style and the outside text shows no sequence at all.
TEST(CleanWriter, OutsideStylesJoinedIntoAPaintedLineAreRemoved) {
  const std::string label = lib::Sgr("1") + "Path" + lib::SgrReset() + " ";
  const std::string shown_label = "\x1b[1mPath\x1b[0m ";
  struct Case {
    const char* name;
    std::vector<std::string> outside;  // written one after the other after the label
    std::string want;                  // what follows the label
  };
  const std::vector<Case> cases = {
      {"conceal", {"/tmp/\x1b[8mhidden"}, "/tmp/hidden"},
      {"blink and red", {"/tmp/\x1b[5;31mx\x1b[0m"}, "/tmp/x"},
      {"truecolour", {"\x1b[38;2;255;0;0mred"}, "red"},
      {"reset and bare reset", {"a\x1b[0mb\x1b[mc"}, "abc"},
      {"8-bit CSI", {"a\xc2\x9b" "8mb"}, "ab"},
      {"cut between two writes", {"a\x1b[", "8mb"}, "ab"},
      {"cut after ESC", {"a\x1b", "[5;31mb"}, "ab"},
      {"emoji and wide characters kept whole", {"\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
       "\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
  };
  for (const Case& c : cases) {
    lib::StringWriter sink;
    lib::CleanWriter w(sink, true);
    std::string first = label + (c.outside.empty() ? "" : c.outside[0]);
    ASSERT_FALSE(w.Write(first)) << c.name;
    for (std::size_t i = 1; i < c.outside.size(); ++i) ASSERT_FALSE(w.Write(c.outside[i])) << c.name;
    ASSERT_FALSE(w.Write("\n")) << c.name;
    EXPECT_EQ(sink.str(), shown_label + c.want + "\n") << c.name;
    EXPECT_EQ(sink.str().find(lib::SgrKey()), std::string::npos) << c.name;
  }
}

// A ui writer cleans on its way to lib::Stdout(), which cleans again: the program's
// styles pass the first still keyed and leave the last bare, an outside one neither.
TEST(CleanWriter, ChainedCleanersWriteTheStylesBareOnlyAtTheLast) {
  struct Sink : lib::Writer {
    lib::StringWriter bytes;
    lib::CleanWriter clean{bytes, true};
    lib::Error Write(std::string_view s) override { return clean.Write(s); }
    lib::Writer& Exact() override { return bytes; }
  };
  for (bool outer_styles : {true, false}) {
    Sink sink;
    lib::CleanWriter outer(sink, outer_styles);
    ASSERT_FALSE(outer.Write(lib::Sgr("1") + "Path" + lib::SgrReset() + " /w/\x1b[8mx\n"));
    EXPECT_EQ(sink.bytes.str(), outer_styles ? "\x1b[1mPath\x1b[0m /w/x\n" : "Path /w/x\n") << outer_styles;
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
