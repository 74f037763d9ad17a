/*
 * Drives the explain screen through a test model: the tests build topics and callbacks, open the
 * screen with the x key, then press more keys and check model fields or drawn rows. plainTopic
 * numbers its lines, so the text alone tells which line stands first or last in the reader.
 * explainDeps passes the topics in, openedAt opens the screen at a given size, and readerShown
 * cuts the reader out of the drawn rows. The expected numbers follow from the screen's margins and
 * row count, so changing those means working them out again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Key;
using testing::Rows;
using testing::Shows;
using testing::TestModel;

// A topic whose reader is exactly `lines` lines "<key> 1" ... (no examples, nothing
// related).
ExplainTopic plainTopic(const std::string& key, int lines, const std::string& summary = "") {
  ExplainTopic t;
  t.Key = key;
  t.Summary = summary.empty() ? "About " + key : summary;
  ui::Static body;
  for (int i = 1; i <= lines; ++i) body.lines.push_back(key + " " + std::to_string(i));
  t.Body.Add(body);
  return t;
}

// Collects the command lines the fake runner was given, in order.
struct ExampleRuns {
  std::vector<std::string> lines;
};

// Without runs the RunExample callback stays unset, which is how a test gets a screen that cannot
// run examples. The runner keeps the bare pointer, so runs must outlive the model.
Deps explainDeps(std::vector<ExplainTopic> topics, ExampleRuns* runs = nullptr) {
  Deps d;
  d.ListExplain = [topics] { return topics; };
  if (runs) {
    d.RunExample = [runs](Ctx, const std::string& line) {
      runs->lines.push_back(line);
      ActionResult r;
      r.OK = true;
      r.Title = "$ " + line;
      return r;
    };
  }
  return d;
}

// Opens the screen the way a user does, with x from home, so openExplainHub has reset the cursor
// and loaded the topics. The model keeps its size in nav, which a test may change afterwards.
Model openedAt(Deps d, int width, int height) {
  Model m = TestModel(std::move(d), width, height);
  Key(m, "x");
  EXPECT_EQ(m.nav.view, kExplain);
  return m;
}

// The reader's lines as the wide layout shows them: what stands right of the divider.
std::vector<std::string> readerShown(const Model& m) {
  std::vector<std::string> out;
  for (const auto& r : Rows(m)) {
    // Rows without a divider, such as the header and the key line, are left out. The divider is
    // more than one byte in UTF-8, so the cut uses the string's size and not a count of
    // characters.
    auto at = r.find("│  ");
    if (at != std::string::npos) out.push_back(r.substr(at + std::string("│  ").size()));
  }
  return out;
}

TEST(ExplainScreen, WideOrNarrowByWidth) {
  struct Case {
    int width;
    // The edge lies between 79 and 80 columns, where the content width goes from 75 to 76. At 20
    // columns the content width rests on its floor of 20.
    bool wide;
  } cases[] = {{80, true}, {79, false}, {200, true}, {20, false}};
  for (const auto& c : cases) {
    Model m = openedAt(explainDeps({plainTopic("consent", 3), plainTopic("hrv", 3)}), c.width, 40);
    EXPECT_EQ(explainWide(m), c.wide) << c.width;
    if (c.wide) {
      EXPECT_TRUE(Shows(m, "TOPICS")) << c.width;
      EXPECT_EQ(splitView(viewContent(m)).keys,
                "↑/↓  topic  ·  PgDn  read on  ·  1-9  run example  ·  y  copy  ·  esc  back")
          << c.width;
    } else {
      EXPECT_TRUE(Shows(m, "› consent")) << c.width;
      EXPECT_FALSE(Shows(m, "TOPICS")) << c.width;
    }
  }
  // Empty Deps have no ListExplain, so opening sets the error text instead of topics.
  Model missing = TestModel(Deps{}, 120, 40);
  Key(missing, "x");
  EXPECT_FALSE(explainWide(missing)) << "an error page has no reader";
  EXPECT_TRUE(Shows(missing, "explain is not available"));
  Key(missing, "b");
  EXPECT_EQ(missing.nav.view, kHome);
}

TEST(ExplainScreen, ReaderWindowAndPaging) {
  struct Case {
    const char* name;
    int height, lines;
    int rows, max_off;
    std::vector<std::string> first, after_pgdn;
  } cases[] = {
      // 30 rows high: 23 reader rows.
      {"fits", 30, 23, 23, 0, {"t 1", "t 23"}, {"t 1", "t 23"}},
      {"one over", 30, 24, 23, 1, {"t 1", "↓ PgDn  2 more lines"}, {"t 2", "t 24"}},
      // Low terminals still read four rows.
      {"low", 10, 9, 4, 5, {"t 1", "↓ PgDn  6 more lines"}, {"t 3", "↓ PgDn  4 more lines"}},
  };
  for (const auto& c : cases) {
    Model m = openedAt(explainDeps({plainTopic("t", c.lines)}), 120, c.height);
    EXPECT_EQ(explainRows(m), c.rows) << c.name;
    EXPECT_EQ(explainMaxOff(m), c.max_off) << c.name;
    auto shown = readerShown(m);
    ASSERT_FALSE(shown.empty()) << c.name;
    EXPECT_EQ(shown.front(), c.first[0]) << c.name;
    EXPECT_EQ(shown.back(), c.first[1]) << c.name;
    // The hint stands in for a line and adds none, so the count is the smaller of rows and lines.
    EXPECT_EQ(static_cast<int>(shown.size()), std::min(c.rows, c.lines)) << c.name;
    Key(m, "pgdown");
    shown = readerShown(m);
    ASSERT_FALSE(shown.empty()) << c.name;
    EXPECT_EQ(shown.front(), c.after_pgdn[0]) << c.name;
    EXPECT_EQ(shown.back(), c.after_pgdn[1]) << c.name;
    EXPECT_EQ(m.nav.scrollY, 0) << c.name << ": the page itself does not scroll";
  }

  Model m = openedAt(explainDeps({plainTopic("t", 100), plainTopic("u", 5)}), 120, 30);
  // The furthest offset is 100 - 23 = 77, which four steps of 21 already pass; the other presses
  // check that it holds there.
  for (int i = 0; i < 10; ++i) Key(m, "pgdown");
  EXPECT_EQ(m.scr.readOff, explainMaxOff(m)) << "paging stops at the end";
  EXPECT_EQ(readerShown(m).back(), "t 100");
  Key(m, "ctrl+u");
  EXPECT_EQ(m.scr.readOff, explainMaxOff(m) - 21);
  for (int i = 0; i < 10; ++i) Key(m, "pgup");
  EXPECT_EQ(m.scr.readOff, 0) << "and at the top";
  Key(m, "ctrl+d");
  EXPECT_EQ(m.scr.readOff, 21);
  // The offset is 21 at this point, so a missing reset would show.
  Key(m, "j");
  EXPECT_EQ(m.scr.readOff, 0) << "another topic reads from its start";
  EXPECT_EQ(readerShown(m).front(), "u 1");
}

TEST(ExplainScreen, ListColumnsAndDivider) {
  Model m = openedAt(explainDeps({plainTopic("consent", 2), plainTopic("averyverylongname", 2)}), 120, 40);
  auto rows = Rows(m);
  int label = -1;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i)
    if (rows[static_cast<std::size_t>(i)].find("TOPICS") != std::string::npos) label = i;
  ASSERT_GE(label, 0);
  const auto& consent = rows[static_cast<std::size_t>(label + 1)];
  const auto& longer = rows[static_cast<std::size_t>(label + 2)];
  // Two columns of page margin, the marker and its space, the key filled up to the 14-column list,
  // then one space before the divider.
  EXPECT_EQ(consent.substr(0, consent.find("│")), "  › consent      ");
  // Wider than the column: not cut, the divider moves right on that row alone.
  EXPECT_EQ(longer.substr(0, longer.find("│")), "    averyverylongname ");

  Model narrow = openedAt(explainDeps({plainTopic("consent", 2, std::string(200, 's')), plainTopic("hrv", 2)}), 60, 40);
  auto nrows = Rows(narrow);
  bool cut = false, other = false;
  for (const auto& r : nrows) {
    // Margin 2, marker 2, key 12, a space, then 56 - 16 = 40 columns of summary; 56 is the content
    // width at 60 columns. The width is measured in columns because the marker takes several
    // bytes.
    if (r.starts_with("  › consent      ")) cut = termui::Width(r) == 2 + 2 + 12 + 1 + (56 - 16);
    if (r == "    hrv          About hrv") other = true;
  }
  EXPECT_TRUE(cut) << "the summary is cut to the content width less 16";
  EXPECT_TRUE(other);
  EXPECT_EQ(splitView(viewContent(narrow)).keys, "↑/↓  topic  ·  enter  read  ·  1-9  run example  ·  esc  back");
}

TEST(ExplainScreen, NarrowReaderOpensAndCloses) {
  Model m = openedAt(explainDeps({plainTopic("consent", 3), plainTopic("hrv", 3)}), 79, 40);
  Key(m, "j");
  Key(m, "enter");
  EXPECT_TRUE(m.scr.detail);
  EXPECT_TRUE(Shows(m, "hrv 1"));
  EXPECT_EQ(splitView(viewContent(m)).keys, "PgDn  read on  ·  1-9  run example  ·  y  copy  ·  esc  topics");
  Key(m, "b");
  EXPECT_FALSE(m.scr.detail);
  EXPECT_EQ(m.nav.view, kExplain) << "the first b closes the reader";
  Key(m, " ");
  EXPECT_TRUE(m.scr.detail) << "space opens it too";
  // Here esc closes the reader and the b after it leaves for home, so both keys are seen doing
  // either job across this test.
  Key(m, "esc");
  Key(m, "b");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_EQ(m.hubs.svcCursor, 1) << "home keeps the cursor until the next opening";
  Key(m, "x");
  EXPECT_EQ(m.hubs.svcCursor, 0);

  Model empty = openedAt(explainDeps({}), 79, 40);
  Key(empty, "enter");
  EXPECT_FALSE(empty.scr.detail) << "no topics, no reader";
  // The wide layout must draw with no topics and an empty reader.
  Model wide_empty = openedAt(explainDeps({}), 120, 40);
  EXPECT_TRUE(Shows(wide_empty, "TOPICS"));
}

TEST(ExplainScreen, DigitsRunTheFirstNineExamples) {
  ExplainTopic t = plainTopic("zxi", 2);
  for (int i = 1; i <= 11; ++i) t.Examples.push_back({"tessarin ex " + std::to_string(i), "n" + std::to_string(i)});
  t.Related = {"consent", "hrv"};
  ExampleRuns runs;
  Model m = openedAt(explainDeps({t}, &runs), 120, 60);
  auto lines = topicLines(m, t, 72);
  int chips = 0;
  for (const auto& l : lines) {
    std::string s = termui::StripAnsi(l);
    // topicLines returns text without the page margin, so a chip's digit sits at byte 3. Looking
    // there keeps the numbers inside the commands from being counted.
    if (s.find("tessarin ex ") != std::string::npos && s.size() > 3 && s[3] >= '1' && s[3] <= '9') ++chips;
  }
  EXPECT_EQ(chips, 9) << "number chips on the first nine only";
  EXPECT_TRUE(Shows(m, "RELATED  consent · hrv"));

  // Digits work in the narrow list too, without the reader open.
  m.nav.width = 79;
  // Calling the job by hand runs the example at once and returns its message, so the title and the
  // recorded line can be checked without an event loop.
  Msg msg1 = exampleJob(m, 9)();
  auto* ran = msg1.As<actionDoneMsg>();
  ASSERT_NE(ran, nullptr);
  EXPECT_EQ(ran->Result.Title, "$ tessarin ex 9");
  EXPECT_EQ(runs.lines, std::vector<std::string>{"tessarin ex 9"});
  Key(m, "9");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "Example");
  EXPECT_EQ(m.act.actionBack, kExplain);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kExplain) << "back returns to the topic";

  // This topic has no examples, so even 1 is too high.
  Model few = openedAt(explainDeps({plainTopic("a", 2)}, &runs), 120, 40);
  Key(few, "1");
  EXPECT_EQ(few.nav.view, kExplain) << "a digit beyond the examples does nothing";
  Model norun = openedAt(explainDeps({t}), 120, 40);
  Key(norun, "1");
  EXPECT_EQ(norun.nav.view, kExplain) << "without the runner nothing starts";
  // Nor is the user told anything: the key is simply ignored.
  EXPECT_EQ(norun.nav.notice, "");
}

TEST(ExplainScreen, CopiesThePageText) {
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  Model m = openedAt(explainDeps({plainTopic("consent", 3)}), 120, 40);
  Key(m, "y");
  EXPECT_EQ(m.nav.notice, "Copied this topic");
  EXPECT_NE(sys.copied.find("consent 2"), std::string::npos) << sys.copied;
  // Neither escape sequences nor the internal keys marker may reach the clipboard.
  EXPECT_EQ(sys.copied.find('\x1b'), std::string::npos);
  EXPECT_EQ(sys.copied.find(kKeysMarker), std::string::npos);
}

}  // namespace
}  // namespace tui
