/*
 * Pins the exact output of the header, key bar, hint parser, error block and HTTP message
 * functions. Expectations with the plain painter fix text and spacing, while those with the colour
 * painter go through Tagged or TaggedLines to show which role paints each piece. Most tests run a
 * table of cases and print the case's name or input on failure.
 */
#include "ui/chrome.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/blocks_testutil.h"
#include "ui/textfmt.h"

namespace ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Tagged;
using testutil::TaggedLines;
using Lines = std::vector<std::string>;

class ChromeTest : public testutil::BlocksTest {};

// Appends the character once per cell, because "─" takes several bytes and the string constructor
// that repeats a single char cannot produce it.
std::string Rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "─";
  return s;
}

// ---- Header ----

TEST_F(ChromeTest, HeaderShowsTheBreadcrumbAndARule) {
  EXPECT_THAT(Header({"Mock", "Start"}, "", 40, Plain()),
              ElementsAre("● tessarin › Mock › Start", Rule(40)));
  // Only the last crumb is strong; the ones before it are muted. The space after the dot belongs
  // to no role.
  EXPECT_THAT(TaggedLines(Header({"Mock", "Start"}, "", 40, Colour())),
              ElementsAre("<brand>●</> <strong+b>tessarin</><faint> › </><muted>Mock</>"
                          "<faint> › </><strong+b>Start</>",
                          "<faint>" + Rule(40) + "</>"));
}

TEST_F(ChromeTest, HeaderRightTextIsFlushRightOrLeftOut) {
  // "● tessarin" takes 10 cells and 4 are kept as a gap. Width 30 leaves 16, enough for 15 letters
  // and the ellipsis; width 25 leaves 11, one short of the minimum; width 40 fits all 20 cells
  // after 10 spaces. Without a limit the rule measures 17, the left part with " › Home" and not
  // the right text.
  const std::string right = "abcdefghijklmnopqrst";  // 20 cells
  struct Case {
    std::string name;
    std::vector<std::string> crumbs;
    int width;
    Lines want;
  } cases[] = {
      {"room 16: cut and ending at the right edge", {}, 30,
       {"● tessarin    abcdefghijklmno…", Rule(30)}},
      {"room 11: left out", {}, 25, {"● tessarin", Rule(25)}},
      {"whole when it fits", {}, 40, {"● tessarin          abcdefghijklmnopqrst", Rule(40)}},
      {"no limit: four spaces, and the rule as wide as the left part", {"Home"}, 0,
       {"● tessarin › Home    abcdefghijklmnopqrst", Rule(17)}},
  };
  for (const Case& c : cases) {
    Lines got = Header(c.crumbs, right, c.width, Plain());
    EXPECT_EQ(got, c.want) << c.name;
    // A width of 0 means no limit, so there is no edge to check against.
    if (c.width > 0) {
      EXPECT_LE(Width(got[0]), c.width) << c.name;
    }
  }
}

// ---- Key bar ----

TEST_F(ChromeTest, ChipText) {
  // " / " is the slash key itself, whereas " // " holds nothing but empty alternatives and gives
  // no chip. Enter turns into the symbol in whatever case it is written, but only beside another
  // alternative; the others keep their spelling, as "Esc" does.
  struct Case {
    std::string key, want;
  } cases[] = {
      {" / ", "/"},           {"Enter/Esc", "⏎/Esc"},  {"enter", "enter"},
      {"a//b", "a/b"},        {"ENTER / space", "⏎/space"}, {" q ", "q"},
      {"", ""},               {" // ", ""},            {"↑/↓", "↑/↓"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChipText(c.key), c.want) << c.key;
}

TEST_F(ChromeTest, KeyBarAndItsWidth) {
  std::vector<Key> keys = {{"q", "quit"}, {"?", ""}};
  // Without colour a chip is its spaced text; reverse video is an escape sequence.
  EXPECT_EQ(KeyBar(keys, Plain()), " q  quit    ? ");
  // The chip "q" takes 3 cells, the space and "quit" 5, the separator 3 and the chip "?" 3, which
  // makes 14.
  EXPECT_EQ(KeyBarWidth(keys), 14);
  EXPECT_EQ(Tagged(KeyBar(keys, Colour())), "<chip> q </> <muted>quit</>   <chip> ? </>");

  // Keys without chip text are skipped, by both.
  std::vector<Key> sparse = {{"", "nothing"}, {"enter/space", "pick"}, {" // ", "x"}, {"日", "wide"}};
  // The first and third keys vanish together with their labels and separators, so no double gap is
  // left behind.
  EXPECT_EQ(KeyBar(sparse, Plain()), " ⏎/space  pick    日  wide");
  // Comparing with the drawn bar catches the two functions drifting apart. "日" is two cells wide,
  // so counting bytes or characters would fail here.
  EXPECT_EQ(KeyBarWidth(sparse), Width(KeyBar(sparse, Plain())));
  EXPECT_EQ(KeyBarWidth({}), 0);
}

TEST_F(ChromeTest, ParseHints) {
  // The cases cover both separators: two or more spaces allow a space inside the key, while a
  // single space ends it unless a spaced slash follows. "x / y" has no label left once "y" has
  // joined the key, and the empty piece between two dots gives no entry.
  struct Case {
    std::string hint;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"↑ / ↓ move · enter open · q quit", {{"↑/↓", "move"}, {"enter", "open"}, {"q", "quit"}}},
      {"ctrl c  quit", {{"ctrl c", "quit"}}},
      {"enter   open now", {{"enter", "open now"}}},
      {"a / b / c pick one", {{"a/b/c", "pick one"}}},
      {"x / y", {{"x/y", ""}}},
      {"esc", {{"esc", ""}}},
      {"", {}},
      {" · ", {}},
      {"tab/shift+tab  switch ·· ? help", {{"tab/shift+tab", "switch"}, {"?", "help"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Key has no equality operator, so its fields are copied into pairs that can be compared.
    for (const Key& k : ParseHints(c.hint)) got.emplace_back(k.key, k.label);
    EXPECT_EQ(got, c.want) << c.hint;
  }
}

// ---- The error block ----

TEST_F(ChromeTest, ErrorTitleAndCode) {
  // At width 20 the flush gap would be 20 - 6 - 11 - 2 = 1, so the fixed three spaces apply and
  // the line runs to 22 cells.
  struct Case {
    std::string name;
    Error e;
    int width;
    std::string want;
  } cases[] = {
      {"one final dot goes", {.title = "Not found."}, 40, "✗ Not found"},
      {"only one dot goes", {.title = "Wait.."}, 40, "✗ Wait."},
      {"an empty title", {}, 40, "✗ Something went wrong"},
      {"no limit: three spaces before the code", {.title = "Denied", .code = "KQ-AUTH-001"}, 0,
       "✗ Denied   KQ-AUTH-001"},
      {"the code flush right", {.title = "Denied", .code = "KQ-AUTH-001"}, 30,
       "✗ Denied           KQ-AUTH-001"},
      {"too narrow for flush: three spaces", {.title = "Denied", .code = "KQ-AUTH-001"}, 20,
       "✗ Denied   KQ-AUTH-001"},
      {"the title is never cut", {.title = "A title much wider than the width"}, 10,
       "✗ A title much wider than the width"},
  };
  for (const Case& c : cases) {
    // Matching a single element also proves that an absent detail, hint and key list add no blank
    // lines.
    EXPECT_THAT(c.e.Lines(Plain(), c.width), ElementsAre(c.want)) << c.name;
  }
}

TEST_F(ChromeTest, ErrorBlockWithDetailTryNotesAndKeys) {
  Error e{
      .title = "Your session has expired.",
      .code = "KQ-AUTH-001",
      .detail = "  The refresh token was rejected by the server, so sign in again.\n",
      .try_ = {{"tessarin login", "sign in again"}, {"tessarin status", ""}},
      .notes = {"Tokens last thirty days on this plan."},
      .keys = {{"r", "retry"}, {"esc", "close"}},
  };
  // The title line has 44 - 24 - 11 - 2 = 7 spaces before the code. The detail wraps at 42: its
  // first line is 37 cells, and " server," would bring it to 45. The spaces and line break around
  // the detail are trimmed before wrapping, so they leave no empty line.
  EXPECT_THAT(e.Lines(Plain(), 44),
              ElementsAre("✗ Your session has expired       KQ-AUTH-001",
                          "  The refresh token was rejected by the",
                          "  server, so sign in again.",
                          "",
                          "  TRY",
                          "    tessarin login    # sign in again",
                          "    tessarin status",
                          "    Tokens last thirty days on this plan.",
                          "",
                          "   r  retry    esc  close"));
  // No limit: nothing wraps.
  Lines wide = e.Lines(Plain(), 0);
  EXPECT_EQ(wide[0], "✗ Your session has expired   KQ-AUTH-001");
  EXPECT_EQ(wide[1], "  The refresh token was rejected by the server, so sign in again.");
  // The blank line directly after the detail shows that the detail took exactly one line.
  EXPECT_EQ(wide[2], "");
}

TEST_F(ChromeTest, ErrorBlockAtVeryNarrowWidths) {
  // "network down" is 12 cells, too wide for 10. "check the" is 9 cells, too wide for 8, so each
  // word of the note gets its own line.
  Error e{.title = "Failure", .detail = "network down", .notes = {"check the network cable"}};
  // Inner width 10; notes wrap at 8.
  EXPECT_THAT(e.Lines(Plain(), 12),
              ElementsAre("✗ Failure", "  network", "  down", "", "  TRY", "    check", "    the",
                          "    network", "    cable"));
  // Widths of 1 and 2 leave no room at all: nothing is wrapped.
  for (int width : {1, 2}) {
    // The room for the detail comes to -1 and 0, and for the note to -3 and -2. Such values must
    // mean no limit, not a column without cells.
    EXPECT_THAT(e.Lines(Plain(), width),
                ElementsAre("✗ Failure", "  network down", "", "  TRY", "    check the network cable"))
        << width;
  }
}

TEST_F(ChromeTest, ErrorBlockBarPrefixesEveryLine) {
  Error e{.title = "Bad", .code = "X-1", .notes = {"note"}, .bar = true};
  // The layout is two cells narrower; the code still ends at the right edge.
  EXPECT_THAT(e.Lines(Plain(), 30),
              ElementsAre("▌ ✗ Bad                    X-1", "▌ ", "▌   TRY", "▌     note"));
  // The bar's two cells leave 28 for the layout, so the gap is 28 - 3 - 3 - 2 = 20 and the whole
  // line is back at 30.
  EXPECT_EQ(Width(e.Lines(Plain(), 30)[0]), 30);
  // The bar and the mark are painted separately, and the space after the bar stays outside the
  // paint, on the blank line as well.
  EXPECT_THAT(TaggedLines(Error{.title = "Bad", .notes = {"n"}, .bar = true}.Lines(Colour(), 0)),
              ElementsAre("<err>▌</> <err>✗</> <strong+b>Bad</>", "<err>▌</> ", "<err>▌</>   <muted>TRY</>",
                          "<err>▌</>     <text>n</>"));
}

TEST_F(ChromeTest, ErrorBlockColourGoesOnlyWhereItBelongs) {
  // Indentation and gaps must stay outside every tag; the command and its remark have different
  // roles.
  Error e{.title = "Denied", .code = "E1", .detail = "no access", .try_ = {{"tessarin login", "again"}}};
  EXPECT_THAT(TaggedLines(e.Lines(Colour(), 0)),
              ElementsAre("<err>✗</> <strong+b>Denied</>   <faint>E1</>",
                          "  <muted>no access</>",
                          "",
                          "  <muted>TRY</>",
                          "    <text>tessarin login</>   <faint># again</>"));
}

TEST_F(ChromeTest, ErrorForMakesTheDetailReadableAndSplitsTheHint) {
  Error e = ErrorFor("Login failed.", "KQ-AUTH-002", R"(HTTP 401: {"error_description":"Token expired"})",
                     "Your token is no longer valid.\n$ tessarin login  # sign in again");
  // The sentence comes first in the hint but last in the block, because commands are drawn before
  // notes. The "$ " that marks a command is not shown.
  EXPECT_THAT(e.Lines(Plain(), 0), ElementsAre("✗ Login failed   KQ-AUTH-002",
                                               "  Token expired",
                                               "",
                                               "  TRY",
                                               "    tessarin login   # sign in again",
                                               "    Your token is no longer valid."));
  // A raw JSON body without a message leaves no detail; no hint leaves no TRY section.
  EXPECT_THAT(ErrorFor("Failed", "", R"({"code":7})", "").Lines(Plain(), 0), ElementsAre("✗ Failed"));
}

// ---- HTTP causes ----

TEST_F(ChromeTest, HTTPCause) {
  // The message lies under 5000 nested objects, while FindMessage descends only 16 levels. The
  // expected result is therefore empty, reached without recursing through the whole body.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"error":)";
  deep += R"({"message":"bottom"})";
  for (int i = 0; i < 5000; ++i) deep += "}";

  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"description before error", R"(HTTP 401: {"error":"invalid_grant","error_description":"Token expired"})",
       "Token expired"},
      {"plain text after the status", "HTTP 500: upstream timeout", "upstream timeout"},
      {"an errors array", R"({"errors":[{"detail":"bad field"}]})", "bad field"},
      {"no message", R"({"code":42})", ""},
      {"not JSON", "{not json", "{not json"},
      {"plain text is trimmed", "  plain text \n", "plain text"},
      {"empty", "  ", ""},
      {"blank messages are passed over", R"({"message":"  ","title":" Real "})", "Real"},
      {"non-string values are passed over", R"({"message":5,"detail":null,"title":"t"})", "t"},
      {"a nested error object", R"({"error":{"message":"nested"}})", "nested"},
      {"array elements that are not objects", R"({"errors":["x",{"message":"second"}]})", "second"},
      {"error before errors", R"({"errors":[{"message":"later"}],"error":" first "})", "first"},
      {"an empty object under error falls through to errors", R"({"error":{},"errors":[{"title":"t2"}]})",
       "t2"},
      {"a status with nothing after it stays", "HTTP 404: ", "HTTP 404:"},
      {"a colon too far in is text", "HTTP response was odd: yes", "HTTP response was odd: yes"},
      {"only \"HTTP \" counts", "HTTP/1.1 502: bad", "HTTP/1.1 502: bad"},
      {"trailing text after JSON", R"(HTTP 400: {"message":"bad"} and more)", R"({"message":"bad"} and more)"},
      {"a JSON array is not an object", "[1,2]", "[1,2]"},
      {"a body nested too deep gives no message", deep, ""},
      {"terminal sequences in text are defused", "HTTP 500: bad\x1b[2J\r\x07 gateway\x7f",
       "bad[2J gateway"},
      {"terminal sequences in a JSON message are defused", R"({"message":"a\u001b]0;x\u0007b\u009bc"})",
       "a]0;xbc"},
      {"line breaks and tabs stay", "one\n\ttwo", "one\n\ttwo"},
  };
  for (const Case& c : cases) EXPECT_EQ(HTTPCause(c.in), c.want) << c.name;
}

TEST_F(ChromeTest, HumanDetail) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"foo":1})", ""},                    // a raw body is not shown
      {R"( {"message":"m"} )", "m"},
      {"HTTP 500: {}", "HTTP 500: {}"},        // the status line still says something
      {"HTTP 503: busy", "busy"},
      {"{broken", "{broken"},
      {"  text  ", "text"},
      {"", ""},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
  };
  // "HTTP 500: {}" is where this differs from HTTPCause, which gives an empty text for it.
  // "{broken" is shown because it does not parse as JSON.
  for (const Case& c : cases) EXPECT_EQ(HumanDetail(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ui
