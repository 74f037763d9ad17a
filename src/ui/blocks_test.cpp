/*
 * Pins the exact lines that the blocks, the document that joins them and the hint splitter give
 * for chosen widths. Each test fills plain records, renders them with a painter from Plain() or
 * Colour() and compares whole lines, so blanks at line ends count as well. Painted output goes
 * through TaggedLines first, which turns style sequences into readable tags. Both painter helpers
 * also set the process-wide styling profile, and the inherited fixture puts the earlier one back
 * after each test. Most widths sit at or beside a limit where text starts to be cut, wrapped or
 * left out.
 */
#include "ui/blocks.h"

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

// Gives the shared fixture a short name for TEST_F in this namespace. Plain() and Colour() are
// protected statics, which the test bodies can call because each TEST_F class derives from this
// one.
class BlocksTest : public testutil::BlocksTest {};

// ---- Doc ----

TEST_F(BlocksTest, DocSeparatesBlocksWithOneEmptyLineAndSkipsEmptyOnes) {
  // Two of the four blocks have no lines: a hint with empty text and an empty slot. They sit
  // between the visible ones, so a separator added for each block, not for each block with lines,
  // would show up as extra empty lines.
  Doc doc{
      Status{Level::OK, "Ready", "on port 8787"},
      Hint{""},
      Block{},  // an empty slot
      Outcome{Level::Err, "Failed", ""},
  };
  EXPECT_THAT(doc.Lines(Plain(), 80), ElementsAre("● Ready  on port 8787", "", "✗ Failed"));
  // The one empty separator line becomes two line breaks in a row, and nothing follows the last
  // line.
  EXPECT_EQ(doc.Render(Plain(), 80), "● Ready  on port 8787\n\n✗ Failed");
  EXPECT_THAT(Doc{}.Lines(Plain(), 80), IsEmpty());
  // A document that has a block but no lines renders like an empty document, without a stray line
  // break.
  EXPECT_EQ(Doc{Hint{""}}.Render(Plain(), 80), "");
}

// The shared column comes from the widest row label, not from the widest requested column: the 20
// cells asked for by the last section do not spread to the other two, which stay at 12. Its own
// value starts at cell 25, after two spaces, 20 label cells and three spaces.
TEST_F(BlocksTest, DocSectionsShareTheWidestLabelColumn) {
  Section small{"", {{.label = "id", .value = "42"}}, 0};
  Section wide{"", {{.label = "organisation", .value = "acme"}}, 0};
  Section own{"", {{.label = "a", .value = "own"}}, 20};
  Doc doc;
  doc.Add(small).Add(wide).Add(own);
  EXPECT_THAT(doc.Lines(Plain(), 80), ElementsAre(
      // Both values start at cell 17: two spaces, 12 label cells, three spaces.
      "  id             42",
      "",
      "  organisation   acme",
      "",
      // A section asking for a wider column keeps it.
      "  a                      own"));
  // The document raised a copy; the caller's section still has its own column.
  EXPECT_EQ(small.label_width, 0);
  // Rendered alone, the section uses its own widest label, so the value starts at cell 7 (2 + 2 +
  // 3) instead of 17.
  EXPECT_THAT(small.Lines(Plain(), 80), ElementsAre("  id   42"));
}

// ---- one-line blocks ----

TEST_F(BlocksTest, StateLinesCutTheDetailToWhatIsLeft) {
  // The detail is 16 cells, and the mark, the state and their gaps take 9. Width 20 therefore
  // leaves 11 cells, ten letters and the ellipsis, and width 12 leaves 3. From width 9 down
  // nothing is left, and the detail is then shown whole, past the width, instead of being cut to
  // nothing.
  const std::string detail = "abcdefghijklmnop";
  struct Case {
    int width;
    std::string status, outcome;
  } cases[] = {
      {0, "● Ready  abcdefghijklmnop", "✓ Ready  abcdefghijklmnop"},    // no limit
      {20, "● Ready  abcdefghij…", "✓ Ready  abcdefghij…"},            // exactly 20 cells
      {12, "● Ready  ab…", "✓ Ready  ab…"},
      {9, "● Ready  abcdefghijklmnop", "✓ Ready  abcdefghijklmnop"},    // no room: whole
      {3, "● Ready  abcdefghijklmnop", "✓ Ready  abcdefghijklmnop"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Status({Level::OK, "Ready", detail}).Lines(Plain(), c.width), ElementsAre(c.status))
        << c.width;
    EXPECT_THAT(Outcome({Level::OK, "Ready", detail}).Lines(Plain(), c.width), ElementsAre(c.outcome))
        << c.width;
  }
  // The line is six cells at width 5: the state itself is not cut, and an empty detail leaves no
  // blanks behind it.
  EXPECT_THAT(Status({Level::None, "Idle", ""}).Lines(Plain(), 5), ElementsAre("○ Idle"));
  EXPECT_THAT(Outcome({Level::Warn, "Stale", ""}).Lines(Plain(), 0), ElementsAre("! Stale"));
}

TEST_F(BlocksTest, TitleLabelledHintAndCode) {
  Title title{"Projects", "3 in acme-corporation", "updated 2 minutes ago by ana"};
  EXPECT_THAT(title.Lines(Plain(), 0),
              ElementsAre("Projects  3 in acme-corporation", "updated 2 minutes ago by ana"));
  // The two lines are cut separately. "Projects" and its gap take 10 of the 20 cells, which leaves
  // 10 for the detail, while the facts have all 20 to themselves.
  EXPECT_THAT(title.Lines(Plain(), 20), ElementsAre("Projects  3 in acme…", "updated 2 minutes a…"));
  EXPECT_THAT(Title({"Alone", "", ""}).Lines(Plain(), 20), ElementsAre("Alone"));

  EXPECT_THAT(Labelled({"scope", "read and write"}).Lines(Plain(), 0),
              ElementsAre("SCOPE  read and write"));
  // The upper-case label and its gap take 7 cells, so the text gets 5: four letters and the
  // ellipsis.
  EXPECT_THAT(Labelled({"scope", "read and write"}).Lines(Plain(), 12), ElementsAre("SCOPE  read…"));

  EXPECT_THAT(Hint{""}.Lines(Plain(), 10), IsEmpty());
  EXPECT_THAT(Hint{"press q to leave"}.Lines(Plain(), 10), ElementsAre("press q t…"));
  EXPECT_THAT(Hint{"press q to leave"}.Lines(Plain(), 0), ElementsAre("press q to leave"));

  CodeBlock code{{"tessarin mock start --port 9000", "exit"}};
  EXPECT_THAT(code.Lines(Plain(), 0), ElementsAre("    tessarin mock start --port 9000", "    exit"));
  // The indentation counts towards the width: 16 - 4 leaves 12 cells of code. A longer line is
  // cut, not wrapped, so one line of code stays one line on screen.
  EXPECT_THAT(code.Lines(Plain(), 16), ElementsAre("    tessarin mo…", "    exit"));
}

TEST_F(BlocksTest, StaticLinesPassThroughUnchanged) {
  // The sample holds what other blocks would alter: a ready-made escape sequence, an empty line,
  // and blanks at both ends of a line wider than the 3 cells given.
  Static s{{"\x1b[31mred\x1b[0m", "", "  as is   "}};
  EXPECT_EQ(s.Lines(Colour(), 3), s.lines);
  EXPECT_EQ(s.Lines(Plain(), 0), s.lines);
}

// ---- Section ----

TEST_F(BlocksTest, SectionRows) {
  // In the case of the 12-cell minimum, the label takes 2 + 20 + 3 = 25 cells and width 30 would
  // leave 5 for the value. It is wrapped at 12 instead, so lines may run past the width, and the
  // later ones are indented by 25 cells to stay under the first.
  struct Case {
    std::string name;
    Section section;
    int width;
    Lines want;
  } cases[] = {
      {"titled, aligned labels",
       {"Account", {{.label = "user", .value = "ana"}, {.label = "org", .value = "acme", .strong = true}}},
       40,
       {"ACCOUNT", "  user   ana", "  org    acme"}},
      {"the value column never gets below 12 cells",
       {"", {{.label = "a-label-of-20-cells!", .value = "one two three four five"}}},
       30,
       {"  a-label-of-20-cells!   one two", "                         three four",
        "                         five"}},
      {"line breaks in a value give lines even without a limit",
       {"", {{.label = "key", .value = "first\nsecond", .note = "(2)"}}},
       0,
       {"  key   first", "        second (2)"}},
      {"a bulleted row: no label column, the mark after two spaces",
       {"", {{.label = "", .value = "runtime installed", .mark = Level::OK, .has_mark = true}}},
       0,
       {"  ✓ runtime installed"}},
      {"a marked row wraps two cells narrower and indents past the mark",
       // V = 24 - 11 = 13, minus 2 for the mark: 11 cells of value.
       {"", {{.label = "checks", .value = "alpha beta gamma", .mark = Level::Warn, .has_mark = true}}},
       24,
       {"  checks   ! alpha beta", "             gamma"}},
      {"an empty value gives one line",
       {"", {{.label = "k", .value = "", .note = "unset"}}},
       0,
       {"  k    unset"}},
      {"no title and no rows give nothing", {"", {}}, 40, {}},
      {"a title alone is kept", {"Empty", {}}, 40, {"EMPTY"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.section.Lines(Plain(), c.width), c.want) << c.name;
  }
}

// The note stays on the value's line at every width here. The values of 16 and 17 cells lie on
// either side of the limit: with 7 cells of room the note is cut, with 6 it is dropped.
TEST_F(BlocksTest, SectionNoteIsCutOrDroppedByItsRoom) {
  // Label "k": the value column starts at cell 6, so at width 30 it is 24 cells wide
  // and the note's room is 24 - W(value) - 1.
  const std::string note = "abcdefghij";
  struct Case {
    std::string value;
    int width;
    std::string want;
  } cases[] = {
      {"abc", 30, "  k   abc abcdefghij"},                 // room 20: whole
      {std::string(13, 'v'), 30, "  k   vvvvvvvvvvvvv abcdefghij"},  // room 10: exactly fits
      {std::string(16, 'v'), 30, "  k   vvvvvvvvvvvvvvvv abcdef…"},  // room 7: cut to 7 cells
      {std::string(17, 'v'), 30, "  k   vvvvvvvvvvvvvvvvv"},         // room 6: left out
      {std::string(40, 'v'), 0, "  k   " + std::string(40, 'v') + " abcdefghij"},  // no limit
  };
  for (const Case& c : cases) {
    Section s{"", {{.label = "k", .value = c.value, .note = note}}};
    EXPECT_THAT(s.Lines(Plain(), c.width), ElementsAre(c.want)) << c.value.size();
  }
}

TEST_F(BlocksTest, SectionPathRowsUseTildeAndCutInTheMiddle) {
  // Fixes the home directory so that the result does not depend on the machine. The earlier
  // function is kept because the replacement would otherwise stay in force after this test.
  HomeDirFunc prev = SetHomeDirFunc([] { return std::string("/home/ana"); });
  Section s{"", {{.label = "path", .value = "/home/ana/projects/tessarin/deep/dir/file.yaml", .path = true}}};
  // Value column: 30 - (2 + 4 + 3) = 21 cells.
  EXPECT_THAT(s.Lines(Plain(), 30), ElementsAre("  path   ~/projects…/file.yaml"));
  EXPECT_THAT(s.Lines(Plain(), 0), ElementsAre("  path   ~/projects/tessarin/deep/dir/file.yaml"));
  // A path elsewhere is not rewritten, and a path is never wrapped.
  Section other{"", {{.label = "path", .value = "/srv/data one two three four five", .path = true}}};
  EXPECT_THAT(other.Lines(Plain(), 30), ElementsAre("  path   /srv/data … four five"));
  // Reached even when a check above fails, since EXPECT does not leave the test. An ASSERT above
  // this line could skip it.
  SetHomeDirFunc(prev);
}

TEST_F(BlocksTest, SectionWithColourPaintsLabelPaddingMarkValueAndNote) {
  Section s{"Run", {{.label = "id", .value = "7", .note = "new", .mark = Level::OK, .has_mark = true},
                    {.label = "state", .value = "up", .strong = true}}};
  // The blanks that pad "id" to the five cells of "state" lie inside the label's style, while the
  // gap of three spaces after it is unpainted. The mark takes its level's colour and leaves the
  // value's style alone.
  EXPECT_THAT(TaggedLines(s.Lines(Colour(), 40)),
              ElementsAre("<muted>RUN</>",
                          "  <muted>id   </>   <ok>✓</> <text>7</> <faint>new</>",
                          "  <muted>state</>   <strong+b>up</>"));
}

// ---- Para and Heading ----

TEST_F(BlocksTest, ParaWrapsToItsMaximumWidth) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "word" + std::to_string(1000 + i) + " ";
  // Words are 8 cells: six fit in 60 cells (53), four in 40 (35).
  struct Case {
    int width;
    size_t lines;
    int first_width;
  } cases[] = {{0, 4, 53}, {100, 4, 53}, {60, 4, 53}, {40, 5, 35}};
  for (const Case& c : cases) {
    // The paragraph's own limit of 60 applies at width 100 and also at width 0, which alone would
    // mean no limit. At 40 the smaller width wins.
    Lines got = Para{text, false, 60}.Lines(Plain(), c.width);
    EXPECT_EQ(got.size(), c.lines) << c.width;
    EXPECT_EQ(Width(got[0]), c.first_width) << c.width;
  }
  // Without a maximum, width 0 leaves the paragraph on one line, trimmed.
  EXPECT_THAT(Para{"  a b  "}.Lines(Plain(), 0), ElementsAre("a b"));
  // Empty text still gives one empty line, unlike Hint and Prose, which give none.
  EXPECT_THAT(Para{""}.Lines(Plain(), 40), ElementsAre(""));
  // Each wrapped line opens and closes its own style, so no colour runs over a line break.
  EXPECT_THAT(TaggedLines(Para{"one two", true}.Lines(Colour(), 4)), ElementsAre("<muted>one</>", "<muted>two</>"));
  EXPECT_THAT(TaggedLines(Para{"one two"}.Lines(Colour(), 0)), ElementsAre("<text>one two</>"));
}

TEST_F(BlocksTest, HeadingNeverCutsItsTextAndWrapsTheLead) {
  Heading h{"A heading wider than the width", "the lead paragraph wraps here", 0};
  EXPECT_THAT(h.Lines(Plain(), 12),
              ElementsAre("A heading wider than the width", "the lead", "paragraph", "wraps here"));
  EXPECT_THAT(Heading({"Only", "", 0}).Lines(Plain(), 12), ElementsAre("Only"));
  // The limit of 9 wraps the lead even without a width; "lead lead" fills it exactly.
  EXPECT_THAT(Heading({"H", "lead lead lead", 9}).Lines(Plain(), 0), ElementsAre("H", "lead lead", "lead"));
}

// ---- TryList and Examples ----

TEST_F(BlocksTest, TryListPadsCommandsAndNeverCuts) {
  TryList t{"", {{"tessarin login", "sign in"}, {"tessarin whoami", ""}, {"tessarin doctor", "check the setup"}}};
  // Commands are padded to the widest (15 cells); the width is not used.
  Lines want = {"TRY",
                "  tessarin login    # sign in",
                "  tessarin whoami",
                "  tessarin doctor   # check the setup"};
  // The same lines are expected at width 10 and without a limit, so that a command can be copied
  // whole from a narrow screen.
  EXPECT_EQ(t.Lines(Plain(), 10), want);
  EXPECT_EQ(t.Lines(Plain(), 0), want);
  EXPECT_THAT(TryList({"Next", {{"tessarin init", ""}}}).Lines(Plain(), 0),
              ElementsAre("NEXT", "  tessarin init"));
  // Without items the title is dropped too, whereas a Section keeps a title that stands alone.
  EXPECT_THAT(TryList({"Next", {}}).Lines(Plain(), 0), IsEmpty());
}

TEST_F(BlocksTest, ExamplesNumberTheFirstNineWithChips) {
  Examples ex{"", {}, true};
  for (int i = 1; i <= 11; ++i) ex.items.push_back({"tessarin step " + std::to_string(i), ""});
  Lines got = ex.Lines(Plain(), 0);
  // Stops here on a wrong size, because the indexes below would read past the end. Twelve is the
  // label and eleven items.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], "TRY");
  // Without colour a chip is its spaced text (reverse video is an escape sequence).
  EXPECT_EQ(got[1], "   1  tessarin step 1");
  EXPECT_EQ(got[9], "   9  tessarin step 9");
  // From the tenth item on, six blanks stand in for the indentation, the three-cell chip and its
  // gap, so the commands stay aligned.
  EXPECT_EQ(got[10], "      tessarin step 10");
  EXPECT_EQ(got[11], "      tessarin step 11");
}

TEST_F(BlocksTest, ExamplesFitCommandsAndCommentsToTheWidth) {
  // Unlike TryList, this list gives way as the width shrinks: first the comment is cut, then it is
  // left out, and last the command is cut.
  Examples ex{"Examples", {{"tessarin mock start", "stream the baseline"}, {"tessarin mock list", ""}}};
  // Commands are 19 and 18 cells; C = 19. Padding of the comment-less item is trimmed.
  EXPECT_THAT(ex.Lines(Plain(), 0),
              ElementsAre("EXAMPLES", "  tessarin mock start   stream the baseline", "  tessarin mock list"));
  // Width 60: room for the padded command and the whole comment.
  EXPECT_THAT(ex.Lines(Plain(), 60),
              ElementsAre("EXAMPLES", "  tessarin mock start   stream the baseline", "  tessarin mock list"));
  // Width 36: 36 - 2 - 19 - 5 = 10 >= 8, so padded; the comment's room is 12: cut.
  EXPECT_THAT(ex.Lines(Plain(), 36),
              ElementsAre("EXAMPLES", "  tessarin mock start   stream the …", "  tessarin mock list"));
  // Width 30: 30 - 2 - 19 - 5 = 4, so the command is cut to 26 (it fits) and the
  // comment's room is 30 - 21 - 3 = 6: left out.
  EXPECT_THAT(ex.Lines(Plain(), 30), ElementsAre("EXAMPLES", "  tessarin mock start", "  tessarin mock list"));
  // Width 14: the command itself is cut to 14 - 2 - 2 = 10 cells.
  EXPECT_THAT(ex.Lines(Plain(), 14), ElementsAre("EXAMPLES", "  tessarin …", "  tessarin …"));
  EXPECT_THAT(Examples({"", {}, false}).Lines(Plain(), 0), IsEmpty());
}

TEST_F(BlocksTest, ExamplesWithColourPaintCommandsInTheKeyColour) {
  Examples ex{"", {{"tessarin ui", "open"}}, true};
  EXPECT_THAT(TaggedLines(ex.Lines(Colour(), 0)),
              ElementsAre("<muted>TRY</>", "  <chip> 1 </> <key>tessarin ui</>   <faint>open</>"));
}

// ---- Prose ----

TEST_F(BlocksTest, ProseSetsInlineCodeApart) {
  Prose prose{"Run `tessarin mock start` now", 0, false};
  // Backticks take no cells, so "Run tessarin" is exactly 12 and the line breaks inside the code
  // span. Adding "now" to "mock start" would need 14.
  EXPECT_THAT(prose.Lines(Plain(), 12), ElementsAre("Run tessarin", "mock start", "now"));
  // The gap inside the code span is code; the one after "Run" is not.
  EXPECT_THAT(TaggedLines(prose.Lines(Colour(), 12)),
              ElementsAre("<text>Run </><key>tessarin</>", "<key>mock start</>", "<text>now</>"));
  // Muted prose is painted whole.
  Prose muted{"Run `it` now", 0, true};
  EXPECT_THAT(TaggedLines(muted.Lines(Colour(), 0)), ElementsAre("<muted>Run it now</>"));
}

TEST_F(BlocksTest, ProseParagraphs) {
  struct Case {
    std::string name;
    std::string text;
    int width;
    Lines want;
  } cases[] = {
      {"paragraphs are separated by one empty line", "one two\n\nthree", 0, {"one two", "", "three"}},
      {"line breaks and runs of blanks inside a paragraph are spaces", "one\n two\t\tthree", 0,
       {"one two three"}},
      {"more blank lines give more empty lines", "a\n\n\n\nb", 0, {"a", "", "", "b"}},
      {"a word wider than the width stands alone, uncut", "a supercalifragilistic b", 5,
       {"a", "supercalifragilistic", "b"}},
      {"max width caps the width", "aa bb cc", 0, {"aa bb cc"}},
      {"blank text gives nothing", " \n\n ", 10, {}},
      {"backticks alone vanish", "``", 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Prose({c.text, 0, false}).Lines(Plain(), c.width), c.want) << c.name;
  EXPECT_THAT(Prose({"aa bb cc", 5, false}).Lines(Plain(), 0), ElementsAre("aa bb", "cc"));
  // Wide characters count two cells each.
  EXPECT_THAT(Prose({"日本 語", 0, false}).Lines(Plain(), 6), ElementsAre("日本", "語"));
}

// ---- TrySplit ----

TEST_F(BlocksTest, TrySplitSeparatesCommandsFromProse) {
  // The first line carries leading blanks and both prefixes, which all have to go before the
  // command is recognised. "tessarinx" shows that the program name must be a whole word, and the
  // last line that the name alone is enough. The empty line lands in neither list.
  TrySplitResult got = TrySplit(
      "  e.g. $ tessarin login   # sign in\n"
      "Your session has expired.\n"
      "# a comment line\n"
      "tessarinx is not the program\n"
      "\n"
      "tessarin\n");
  ASSERT_EQ(got.tries.size(), 2u);
  EXPECT_EQ(got.tries[0].cmd, "tessarin login");
  EXPECT_EQ(got.tries[0].comment, "sign in");
  EXPECT_EQ(got.tries[1].cmd, "tessarin");
  EXPECT_EQ(got.tries[1].comment, "");
  EXPECT_THAT(got.prose,
              ElementsAre("Your session has expired.", "# a comment line", "tessarinx is not the program"));

  struct Case {
    std::string line;
    bool is_cmd;
  } cases[] = {
      {"mkdir -p .tessarin", true}, {"rm -rf vendor", true},   {"export TESSARIN_AGENT=1", true},
      {"cd app", true},             {"brew install x", true},  {"curl -s localhost:8787", true},
      {"go test ./...", true},      {"cdrom", false},          {"run tessarin login", false},
      {"$ cd app # go there", true}, {"", false},
  };
  // Each line goes to exactly one of the two lists, except the empty one. "cdrom" and "run
  // tessarin login" remain prose because a command word has to be whole and come first.
  for (const Case& c : cases) {
    TrySplitResult r = TrySplit(c.line);
    EXPECT_EQ(r.tries.size(), c.is_cmd ? 1u : 0u) << c.line;
    EXPECT_EQ(r.prose.size(), c.is_cmd || c.line.empty() ? 0u : 1u) << c.line;
  }
  EXPECT_EQ(TrySplit("$ cd app # go there").tries[0].comment, "go there");
}

}  // namespace
}  // namespace ui
