/*
 * Drives the update screen through keys and messages, then checks the text it renders and the
 * state left in the model. Most tests start from answered, which opens the screen with "u" and
 * feeds it an updateInfoMsg, so each case chooses its own answer. From there keys move the cursor,
 * copy, confirm or install, and an updateAppliedMsg ends a run. The jobs are also called directly,
 * with absent or fake services in Deps. Line comparisons go through plainAnswer, so they depend on
 * wording and indent but not on styles.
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
using testing::Step;
using testing::TestModel;

// ErrText stays empty here. Tests that need a failed check copy this value and set ErrText, which
// leaves Available true and so proves that the error wins over it.
UpdateInfo newerInfo() {
  UpdateInfo i;
  i.Current = "0.45.1";
  i.Latest = "0.46.0";
  i.Available = true;
  i.NotesURL = "https://dl.test/notes";
  return i;
}

// Available is not set, so this answer relies on its default to count as up to date.
UpdateInfo currentInfo() {
  UpdateInfo i;
  i.Current = "0.45.1";
  i.Latest = "0.45.1";
  return i;
}

// The screen after a check answered with info.
Model answered(const UpdateInfo& info, Deps d = {}) {
  Model m = TestModel(std::move(d));
  Key(m, "u");
  // A non-fatal check is needed here: the ASSERT macros return without a value, which a function
  // returning a Model cannot do.
  EXPECT_EQ(m.nav.view, kUpdate);
  Step(m, updateInfoMsg{info});
  return m;
}

// Escape codes go first, because a code after the padding would hide the trailing spaces from the
// loop. Leading spaces are kept, so tests also check the indent.
std::vector<std::string> plainAnswer(const Model& m) {
  std::vector<std::string> out;
  for (const auto& l : updateAnswerLines(m)) {
    std::string plain = termui::StripAnsi(l);
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    out.push_back(plain);
  }
  return out;
}

// Compares whole lines, not substrings, so extra text or a changed indent makes a test fail.
bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines)
    if (l == want) return true;
  return false;
}

// Each row gives an answer, how many times to move right, and the text expected at that position.
// An empty same means that the choice has no equivalent command.
TEST(UpdateScreen, ChipDescriptionButtonAndHintsForEveryRow) {
  UpdateInfo failed = newerInfo();
  failed.ErrText = "Couldn't reach the release manifest: request: connection refused";
  struct Case {
    const char* name;
    UpdateInfo info;
    int cursor;
    std::string chips, desc, button, same, hints;
  } cases[] = {
      {"newer, update", newerInfo(), 0, "  Action    Update  ·  Force  ·  Roll back",
       "            Download and install the new release.", "   ⏎  Update     esc  Not now",
       "same as  tessarin update   y",
       "enter update · ←→ choose · r recheck · esc not now · y copy command"},
      {"newer, force", newerInfo(), 1, "  Action    Update  ·  Force  ·  Roll back",
       "            Install even if a package manager seems to manage this binary.",
       "   ⏎  Force update     esc  Not now", "same as  tessarin update --force   y",
       "enter force update · ←→ choose · r recheck · esc not now · y copy command"},
      {"newer, roll back", newerInfo(), 2, "  Action    Update  ·  Force  ·  Roll back",
       "            Restore the previously installed binary.", "   ⏎  Roll back     esc  Not now",
       "same as  tessarin update --rollback   y",
       "enter roll back · ←→ choose · r recheck · esc not now · y copy command"},
      {"current, keep", currentInfo(), 0, "  Action    Keep this version  ·  Roll back",
       "            Nothing to install. Enter returns home.", "   ⏎  Done     esc  Back", "",
       "enter done · ←→ choose · r recheck · esc back"},
      {"current, roll back", currentInfo(), 1, "  Action    Keep this version  ·  Roll back",
       "            Restore the previously installed binary.", "   ⏎  Roll back     esc  Back",
       "same as  tessarin update --rollback   y", "enter roll back · ←→ choose · r recheck · esc back · y copy command"},
      // A failed check offers what an up-to-date one does, whatever Available says.
      {"failed, keep", failed, 0, "  Action    Keep this version  ·  Roll back",
       "            Nothing to install. Enter returns home.", "   ⏎  Done     esc  Back", "",
       "enter done · ←→ choose · r recheck · esc back"},
  };
  for (const auto& c : cases) {
    Model m = answered(c.info);
    // A fresh model starts on the first chip, so the cursor value is the number of presses: two
    // reach "Roll back" in the newer answer, one in the current answer.
    for (int i = 0; i < c.cursor; ++i) Key(m, "l");
    auto lines = plainAnswer(m);
    EXPECT_TRUE(hasLine(lines, c.chips)) << c.name;
    EXPECT_TRUE(hasLine(lines, c.desc)) << c.name;
    EXPECT_TRUE(hasLine(lines, c.button)) << c.name;
    bool shows_same = false;
    // Looks for the start of the line rather than an exact text, so a row with no command fails on
    // whatever command is shown.
    for (const auto& l : lines) shows_same = shows_same || l.starts_with("same as");
    if (c.same.empty()) {
      EXPECT_FALSE(shows_same) << c.name;
    } else {
      EXPECT_TRUE(hasLine(lines, c.same)) << c.name;
    }
    // The hints are compared as one string, so their order and separators count too.
    EXPECT_EQ(updateHints(m), c.hints) << c.name;
  }
}

TEST(UpdateScreen, StateBlocks) {
  Model newer = answered(newerInfo());
  EXPECT_TRUE(Shows(newer, "Tools › Update"));
  EXPECT_TRUE(Shows(newer, "Keep the tessarin CLI current"));
  EXPECT_TRUE(Shows(newer, "Update available  0.45.1 → 0.46.0"));
  auto lines = plainAnswer(newer);
  EXPECT_TRUE(hasLine(lines, "  Current   0.45.1"));
  EXPECT_TRUE(hasLine(lines, "  Latest    0.46.0"));
  EXPECT_TRUE(hasLine(lines, "  Notes     https://dl.test/notes"));

  Model current = answered(currentInfo());
  EXPECT_TRUE(Shows(current, "Up to date  tessarin 0.45.1"));
  // The whole screen is searched, so neither a row nor a sentence may mention a latest version
  // when there is nothing newer.
  EXPECT_FALSE(Shows(current, "Latest"));

  // The check's error text quotes a JSON body: its message is what the block shows.
  UpdateInfo bad = newerInfo();
  bad.ErrText = R"(HTTP 503: {"error":{"message":"release host is down"}})";
  Model failed = answered(bad);
  EXPECT_TRUE(Shows(failed, "Couldn't check for updates"));
  EXPECT_TRUE(Shows(failed, "release host is down"));
  EXPECT_FALSE(Shows(failed, "HTTP 503"));
  // bad still has Available set, so this shows that a failed check hides the offer.
  EXPECT_FALSE(Shows(failed, "Update available"));
}

TEST(UpdateScreen, HighlightedChipWithoutColourIsBoldAndUnderlined) {
  Model m = answered(currentInfo());
  // Index 2 is the chip row. A line added above it in updateAnswerLines would shift it and break
  // this test.
  std::string chips = updateAnswerLines(m)[2];
  EXPECT_NE(chips.find(termui::Style().Bold().Underline().Render("Keep this version")), std::string::npos) << chips;
  // The cursor is on the first chip, so the second must not carry the same styles.
  EXPECT_EQ(chips.find(termui::Style().Bold().Underline().Render("Roll back")), std::string::npos) << chips;
}

// The widest line of the card under the header.
int cardWidth(const Model& m) {
  // Measuring starts after the row with the screen's subtitle and takes two columns off each row,
  // so a row of 26 counts as 24. Rows with a rule are not measured, and a rule ends the scan only
  // once some width was found, so one right under the header does not stop it. The result is 0
  // when the subtitle is not on screen.
  auto rows = Rows(m);
  int widest = 0;
  bool below = false;
  for (const auto& r : rows) {
    if (r.find("Keep the tessarin CLI") != std::string::npos) {
      below = true;
      continue;
    }
    if (below && r.find("───") == std::string::npos) widest = std::max(widest, termui::Width(r) - 2);
    if (below && r.find("───") != std::string::npos && widest > 0) break;
  }
  return widest;
}

TEST(UpdateScreen, CheckingAndInstallingCardsFitTheirText) {
  Model narrow = TestModel(Deps{}, 30, 40);
  Key(narrow, "u");
  EXPECT_TRUE(Shows(narrow, "Checking for")) << "the spinner and the text wrap in the card";
  EXPECT_TRUE(Shows(narrow, "updates…"));
  Model wide = TestModel(Deps{}, 200, 40);
  Key(wide, "u");
  // A 30-column screen gives a card of 24 with wrapped text, while 200 columns do not stretch it
  // past 36.
  EXPECT_EQ(cardWidth(narrow), 24);
  EXPECT_EQ(cardWidth(wide), 36);

  Model m = answered(newerInfo());
  Key(m, "enter");
  ASSERT_TRUE(m.upd.updateApplying);
  for (int i = 1; i <= 20; ++i) Step(m, actionProgressMsg{"  line " + std::to_string(i) + "  "});
  EXPECT_TRUE(Shows(m, "Downloading and installing…"));
  EXPECT_TRUE(Shows(m, "line 9"));
  EXPECT_FALSE(Shows(m, "line 8 ")) << "only the last 12 lines";
  EXPECT_EQ(cardWidth(m), 36);
  // Short output leaves the card at 36. A line of 80 must widen it to exactly 80.
  Step(m, actionProgressMsg{std::string(80, 'x')});
  EXPECT_EQ(cardWidth(m), 80);
}

TEST(UpdateScreen, KeysThroughCheckAnswerInstallAndResult) {
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  Model m = TestModel();
  Key(m, "u");
  ASSERT_TRUE(m.upd.updateBusy);
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kUpdate) << "nothing to choose while checking";
  // Leaving during a check must also clear the busy flag, not just change the view.
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_FALSE(m.upd.updateBusy);

  m = answered(currentInfo());
  Key(m, "h");
  EXPECT_EQ(m.upd.updateCursor, 0) << "moves do not wrap";
  Key(m, "y");
  EXPECT_EQ(m.nav.notice, "") << "Keep this version has no command to copy";
  EXPECT_EQ(sys.copied, "");
  // With two choices the first tab reaches index 1 and the second must stay there. Wrapping would
  // bring it back to 0.
  Key(m, "tab");
  Key(m, "tab");
  EXPECT_EQ(m.upd.updateCursor, 1);
  Key(m, "y");
  EXPECT_EQ(sys.copied, "tessarin update --rollback");
  EXPECT_NE(m.nav.notice, "");

  // Rolling back asks first: enter only fills m.ix.confirm, and the next "y" answers that question
  // instead of copying the command.
  Key(m, "enter");
  ASSERT_TRUE(m.ix.confirm);
  EXPECT_EQ(m.ix.confirm->prompt, "Roll back to the last version?");
  EXPECT_EQ(m.ix.confirm->keep, "Keep this version");
  EXPECT_FALSE(m.upd.updateApplying) << "nothing runs before the answer";
  Key(m, "y");
  EXPECT_TRUE(m.upd.updateApplying);
  EXPECT_TRUE(Shows(m, "Downloading and installing…"));
  // Both keys that could leave are tried while the roll back is running.
  Key(m, "esc");
  Key(m, "b");
  EXPECT_EQ(m.nav.view, kUpdate) << "a roll back cannot be left";

  ActionResult r;
  r.Title = "Rollback";
  r.ErrText = "no previous binary archived; nothing to roll back to";
  r.Body = "A rollback is only available after a successful self-update.";
  Step(m, updateAppliedMsg{r});
  EXPECT_FALSE(m.upd.updateApplying);
  EXPECT_TRUE(Shows(m, "A rollback is only available after a successful self-update."));
  // Clears the command copied earlier, so the check below sees only what "y" does on the result.
  sys.copied.clear();
  Key(m, "y");
  Key(m, "r");
  EXPECT_EQ(sys.copied, "");
  EXPECT_FALSE(m.upd.updateBusy) << "r does not recheck from the result";
  // Enter on the result goes home and drops both the result and the check's answer, so neither is
  // left for the next visit.
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_EQ(m.act.actionResult, nullptr);
  EXPECT_EQ(m.upd.updateInfo, nullptr);

  m = answered(newerInfo());
  // On the answer, unlike on the result, "r" starts a new check and drops the old info at once.
  Key(m, "r");
  EXPECT_TRUE(m.upd.updateBusy);
  EXPECT_EQ(m.upd.updateInfo, nullptr);
}

TEST(UpdateScreen, JobsAndTheirFallbacks) {
  // Absent services answer as the screen's own fallbacks.
  Model bare = TestModel();
  // The first call builds the job and the second runs it here, without the model's message loop.
  // The Msg stays in a local while the pointer from As is read.
  Msg msg1 = updateCheckJob(bare.deps())();
  auto* info = msg1.As<updateInfoMsg>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->I.ErrText, "update check is not available");
  Msg msg2 = updateApplyJob(bare, "apply")();
  auto* apply = msg2.As<updateAppliedMsg>();
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->R.Title, "Update");
  EXPECT_EQ(apply->R.ErrText, "update apply is not available");
  Msg msg3 = updateRollbackJob(bare.deps())();
  auto* back = msg3.As<updateAppliedMsg>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->R.Title, "Rollback");
  EXPECT_EQ(back->R.ErrText, "rollback is not available");

  // Force: the row asks for it, or the update command's default does for every row.
  struct Case {
    bool default_force;
    const char* key;
    bool want;
  } cases[] = {{false, "apply", false}, {false, "force", true}, {true, "apply", true}};
  for (const auto& c : cases) {
    // Comparing the whole vector with one element checks the flag and also that UpdateApply ran
    // exactly once. It is declared before d and m because the lambda they hold refers to it.
    std::vector<bool> got;
    Deps d;
    d.Defaults = [c] {
      Defaults x;
      x.Update.Force = c.default_force;
      return x;
    };
    d.UpdateApply = [&got](Ctx, const UpdateOpts& o, const LineFn&) {
      got.push_back(o.Force);
      // The empty result makes the job supply the title that is checked below.
      return ActionResult{};
    };
    Model m = TestModel(d);
    Msg msg4 = updateApplyJob(m, c.key)();
    auto* msg = msg4.As<updateAppliedMsg>();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->R.Title, "Update") << "an empty title is the screen's";
    EXPECT_EQ(got, std::vector<bool>{c.want}) << c.key << " default " << c.default_force;
  }
}

TEST(UpdateScreen, MessagesKeepTheNoticeInStep) {
  Model m = answered(newerInfo());
  ASSERT_NE(m.upd.updateNotice, nullptr);
  EXPECT_EQ(m.upd.updateNotice->Latest, "0.46.0");
  // This answer has no versions, only an error, so it cannot tell whether the earlier notice still
  // holds.
  UpdateInfo failed;
  failed.ErrText = "Couldn't reach the release manifest: timeout";
  Step(m, updateInfoMsg{failed});
  EXPECT_NE(m.upd.updateNotice, nullptr) << "a failed check leaves the notice";
  Step(m, updateInfoMsg{currentInfo()});
  EXPECT_EQ(m.upd.updateNotice, nullptr) << "an up-to-date answer drops it";
}

}  // namespace
}  // namespace tui
