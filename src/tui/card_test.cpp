/*
 * Drives the text helpers, the result card and the action and sign-in screens, and compares exact
 * strings or looks for phrases in the drawn text. The card tests fill an ActionResult, render it
 * with a fresh test model and strip the styling before they search. The screen tests bring the
 * model into a state, either by writing its fields or by passing a message through testing::Step,
 * and then draw the page from that state. Checks within a test build on each other, since the same
 * model or result is changed between them.
 */
#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Shows;
using testing::TestModel;

// Styling escapes may fall inside a phrase, so a search on the raw output could miss text that is
// plainly on the page.
std::string Plain(const std::string& s) { return termui::StripAnsi(s); }

TEST(TextHelpers, WrapText) {
  EXPECT_EQ(wrapText("  short text  ", 19), "short text") << "below 20 columns nothing wraps";
  // A word without spaces is cut hard at the width: 45 letters give 20, 20 and the 5 left over.
  EXPECT_EQ(wrapText(std::string(45, 'a'), 20), std::string(20, 'a') + "\n" + std::string(20, 'a') + "\n" + "aaaaa");
  // The only space before a third of the width: the cut goes inside the word.
  EXPECT_EQ(wrapText("ab cdefghijklmnopqrstuvwxyz", 20), "ab cdefghijklmnopqrs\ntuvwxyz");
  // The cut goes back to the last space that fits. "one two three four" takes 18 columns and
  // "five" would make it 23, so the line ends after "four" and the space at the break is dropped.
  EXPECT_EQ(wrapText("one two three four five six seven", 20), "one two three four\nfive six seven");
  // Accented letters take two bytes but one column, so lines are measured with termui::Width. Only
  // the upper bound is checked; the break points themselves are left open.
  const std::string accented = wrapText("été à la plage près de la mer où les enfants jouent", 20);
  for (auto l : termui::Lines(accented)) EXPECT_LE(termui::Width(l), 20) << l;
}

TEST(TextHelpers, TruncateAndWrapWords) {
  // The ellipsis counts towards the limit: 4 leaves three letters and the mark, 1 leaves the mark
  // alone, and 0 leaves nothing.
  EXPECT_EQ(truncateRunes("abcdef", 4), "abc…");
  EXPECT_EQ(truncateRunes("abcdef", 1), "…");
  EXPECT_EQ(truncateRunes("abcdef", 0), "");
  EXPECT_EQ(truncateRunes("abc", 3), "abc");
  // "aaaaa bbbb" is exactly 10 columns, so a line may fill the width completely.
  EXPECT_EQ(wrapWords("aaaaa bbbb ccccc", 10), (std::vector<std::string>{"aaaaa bbbb", "ccccc"}));
  // A width of 0 turns wrapping off; it does not put each word on its own line.
  EXPECT_EQ(wrapWords("aaaaa bbbb ccccc", 0), (std::vector<std::string>{"aaaaa bbbb ccccc"}));
  EXPECT_EQ(splitNonEmpty("a \n\n \t\nb\t"), (std::vector<std::string>{"a", "b"}));
  // A blank value counts as missing, but a value that is kept comes back with its outer spaces.
  EXPECT_EQ(orDefault("  ", "x"), "x");
  EXPECT_EQ(orDefault(" y ", "x"), " y ");
}

TEST(ResultCard, Forms) {
  Model m = TestModel();
  ActionResult done;
  done.OK = true;
  // With neither a title nor a body, a successful result still has to say something, hence "Done".
  std::string card = Plain(renderResultCard(m, done));
  EXPECT_NE(card.find("Done"), std::string::npos);
  EXPECT_NE(card.find(std::string(kKeysMarker) + "y  copy  ·  esc/enter  back"), std::string::npos);

  ActionResult fail;
  fail.Title = "Sync";
  fail.ErrText = "lock file missing";
  fail.Code = "KQ-INST-004";
  fail.Hint = "tessarin init\nOr ask a teammate.";
  // The blank lines at the head must not hide the one real line, which the card shows indented by
  // two spaces.
  fail.Log = "\n  \nfetching index\n";
  fail.Goto = "doctor";
  card = Plain(renderResultCard(m, fail));
  EXPECT_NE(card.find("✗ lock file missing"), std::string::npos);
  EXPECT_NE(card.find("KQ-INST-004"), std::string::npos);
  EXPECT_NE(card.find("tessarin init"), std::string::npos);
  EXPECT_NE(card.find("OUTPUT BEFORE THE FAILURE"), std::string::npos);
  EXPECT_NE(card.find("  fetching index"), std::string::npos);
  EXPECT_NE(card.find("open Doctor"), std::string::npos) << "the jump key of a known screen";

  // A log of nothing but white space counts as no log, so its heading goes too. An unknown screen
  // key likewise removes the jump hint instead of showing a dead one.
  fail.Log = " \n\t\n";
  fail.Goto = "nowhere";
  card = Plain(renderResultCard(m, fail));
  EXPECT_EQ(card.find("OUTPUT BEFORE THE FAILURE"), std::string::npos);
  EXPECT_EQ(card.find("open "), std::string::npos);

  ActionResult plain;
  plain.Title = "Note";
  plain.Body = "Nothing changed.";
  card = Plain(renderResultCard(m, plain));
  // Neither OK nor ErrText is set, so the card starts directly with the title, with no mark in
  // front of it.
  EXPECT_TRUE(card.starts_with("Note\n\nNothing changed.")) << card;
}

TEST(ResultCard, GotoLabels) {
  Model m = TestModel();
  EXPECT_EQ(gotoLabel(m, "doctor"), "Doctor");
  EXPECT_EQ(gotoLabel(m, "record"), "Record");
  EXPECT_EQ(gotoLabel(m, "zxmdiff"), "ZXM Schema: Diff");
  EXPECT_EQ(gotoLabel(m, "login"), "Sign in");
  EXPECT_FALSE(gotoLabel(m, ""));
  EXPECT_FALSE(gotoLabel(m, "nowhere"));
}

TEST(ResultCard, PausedSummary) {
  Model m = TestModel();
  EXPECT_NE(Plain(pausedResult(m, "Install").Doc.Render(painterOf(m.look.theme), 80)).find("nothing downloaded yet"),
            std::string::npos);
  // The sums are 1024 + 2048 + 0 = 3072 bytes done of 1024 + 2048 + 1024 = 4096. The third file is
  // short of its total, so 2 of 3 count as finished.
  m.act.transfers = {{"p", "a", 1024, 1024}, {"p", "b", 2048, 2048}, {"p", "c", 0, 1024}};
  std::string doc = Plain(pausedResult(m, "Install").Doc.Render(painterOf(m.look.theme), 80));
  EXPECT_NE(doc.find("3.0 KB of 4.0 KB · 2 of 3 files"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Paused"), std::string::npos);
}

TEST(ActionView, RunningShowsTheLastLinesForTheHeight) {
  Model m = TestModel({}, 80, 20);
  // The null job does no work; the test writes the log lines itself to stand for a running action.
  startActionBack(m, "Sync", kHome, nullptr);
  for (int i = 1; i <= 30; ++i) m.act.actionLog.push_back("step " + std::to_string(i));
  std::string page = Plain(viewAction(m));
  // Of 30 lines the last 8 are 23 to 30; at height 10 below, the last 4 are 27 to 30.
  EXPECT_NE(page.find("step 23"), std::string::npos);
  EXPECT_EQ(page.find("step 22\n"), std::string::npos) << "height 20 keeps the last 8";
  m.nav.height = 10;
  page = Plain(viewAction(m));
  EXPECT_NE(page.find("step 27"), std::string::npos);
  EXPECT_EQ(page.find("step 26\n"), std::string::npos) << "at least 4";
  EXPECT_NE(page.find("esc  cancel"), std::string::npos);
}

TEST(ActionView, MissingServiceGivesTheActionCard) {
  Model m = TestModel();
  // An empty service still yields a job. Calling it by hand and feeding its message to Step
  // replaces the event loop.
  Job j = runActionResult(nullptr);
  startActionBack(m, "Env", kHome, j);
  testing::Step(m, j());
  EXPECT_TRUE(Shows(m, "● tessarin › Action"));
  EXPECT_TRUE(Shows(m, "✗ action is not available"));
}

TEST(SignInView, CodeCardThenOutcome) {
  testing::FakeSystem sys;
  Model m = TestModel({}, 80, 30);
  m.nav.view = kLogin;
  EXPECT_TRUE(Shows(m, "Starting device flow…"));
  testing::Step(m, loginDeviceMsg{"https://example.com/device", "ABCD-EFGH"});
  EXPECT_TRUE(Shows(m, "  ABCD-EFGH"));
  EXPECT_TRUE(Shows(m, "https://example.com/device"));
  EXPECT_TRUE(Shows(m, "c  copy code"));
  // OSC 52 is the terminal's own clipboard sequence, so it is looked for in the raw output and not
  // on the page.
  EXPECT_NE(sys.raw.find("\x1b]52;c;"), std::string::npos) << "the code goes to the clipboard at once";
  EXPECT_TRUE(Shows(m, "Copied the code — paste it on the sign-in page"));
  // The error is written straight into the model. It takes the place of the code card, so the copy
  // key has to disappear with it.
  m.login.loginErr = "access denied";
  EXPECT_TRUE(Shows(m, "✗ Sign-in failed"));
  EXPECT_TRUE(Shows(m, "access denied"));
  EXPECT_FALSE(Shows(m, "copy code"));
}

}  // namespace
}  // namespace tui
