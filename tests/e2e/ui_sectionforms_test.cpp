// The section forms in a real terminal: reached from home and the palette, their
// command lines, checks, questions, and the form kept after a schema check.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "tui_pane.h"

namespace {

using uie2e::Pane;
using uie2e::UI;

// Opens the palette, types the query and picks the first row, waiting for the text the
// opened screen shows.
bool SectionFormsPick(Pane& p, const std::string& query, const std::string& row, const std::string& then) {
  if (!p.Press(":", "Type to filter screens")) return false;
  // The -l flag makes tmux send literal text, so a query is typed letter by letter and not looked
  // up as a key name. Quoting keeps a query with spaces, such as "Check a command", in one piece.
  p.Keys("-l " + uie2e::Quoted(query));
  // The whole query typed, and the row on top.
  if (!p.WaitFor([&](const uie2e::Lines& s) {
        // The underscore right after the query is what tells a finished query from a partial one:
        // while only "ini" has arrived, the screen shows "› ini_", which does not match "› init_".
        const int typed = Pane::Row(s, "› " + query + "_");
        if (typed < 0) return false;
        // The first non-empty line below the prompt has to be the wanted row, marked as selected.
        // Enter opens the selected row, so pressing it while the list still shows an earlier match
        // would open another screen.
        for (std::size_t i = static_cast<std::size_t>(typed) + 1; i < s.size(); ++i)
          if (!s[i].empty()) return s[i].find("› " + row) != std::string::npos;
        // Nothing is drawn below the prompt yet, so this snapshot does not count and the wait goes
        // on.
        return false;
      }))
    return false;
  return p.Press("Enter", then);
}

// Takes one form down both of its paths: with Start over on, Enter asks first; with it off, Enter
// runs at once. The temporary folder makes the writes visible: .tessarin must be absent after the
// refusal and present after the run.
TEST_F(UI, SectionFormInitAsksBeforeStartingOver) {
  e2e::TempDir work;
  Pane p;
  // Set before Open, so that the interface starts in the folder whose contents are checked below.
  p.WorkIn(work.path());
  Open(p);
  ASSERT_TRUE(SectionFormsPick(p, "init", "Init", "Project dir")) << p.Dump();
  for (const char* t : {"● tessarin › Build › Init", "Write .tessarin/config.yaml with every setting at its default",
                        "Start over", "⏎  Init", "same as  tessarin init"})
    EXPECT_GE(Pane::Row(p.Last(), t), 0) << t << p.Dump();
  ASSERT_TRUE(p.Press("Down", "Rewrite an existing config.yaml from the defaults")) << p.Dump();
  // Space switches the focused row on, and the command line at the foot of the form gains --force
  // to match.
  ASSERT_TRUE(p.Press("Space", "same as  tessarin init --force")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "? Rewrite .tessarin/config.yaml? The old one is kept")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Rewrite"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Not now"), 0) << p.Dump();
  // "n" leaves the form as it was, and nothing is written.
  p.Keys("n");
  // Two conditions in one snapshot: the question is gone, and --force is still on the command
  // line. The second shows that the refusal did not reset the switch.
  ASSERT_TRUE(p.WaitFor([](const uie2e::Lines& s) {
    return Pane::Row(s, "? Rewrite") < 0 && Pane::Row(s, "same as  tessarin init --force") >= 0;
  })) << p.Dump();
  EXPECT_FALSE(std::filesystem::exists(work.path() / ".tessarin"));
  // Start over off: it runs at once, and leaving the card returns home.
  p.Keys("Space");
  // "same as  tessarin init" is also the start of the line that ends in --force, so finding it
  // proves nothing alone. The absence of --force is what shows the switch is off.
  ASSERT_TRUE(p.WaitFor([](const uie2e::Lines& s) {
    return Pane::Row(s, "same as  tessarin init") >= 0 && Pane::Row(s, "--force") < 0;
  })) << p.Dump();
  // The same key that raised the question before now leads straight to the result card, whose
  // footer is the text waited for.
  ASSERT_TRUE(p.Press("Enter", "esc/⏎  back")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Created .tessarin/config.yaml"), 0) << "no question without Start over" << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  EXPECT_TRUE(std::filesystem::is_regular_file(work.path() / ".tessarin" / "config.yaml"));
  QuitsCleanly(p, "q");
}

// The value typed into App has to survive a run that ends in a card. The first Escape on the card
// returns to the filled form, and a second one leaves the form for home.
TEST_F(UI, SectionFormValidateKeepsItsValues) {
  Pane p;
  Open(p);
  ASSERT_TRUE(SectionFormsPick(p, "validate", "ZXM Schema: Validate", "same as  tessarin zxm validate")) << p.Dump();
  for (const char* t : {"● tessarin › Build › ZXM Schema › ZXM validate",
                        "Run the Platform's publish checks, saving nothing", "App", "File",
                        "▸ More options   organization · tenant", "⏎  Validate", "same as  tessarin zxm validate"})
    EXPECT_GE(Pane::Row(p.Last(), t), 0) << t << p.Dump();
  // No Down comes first: App has the focus when the form opens, so the text lands there.
  p.Keys("-l app_1");
  // The line follows the row once its edit is done.
  ASSERT_TRUE(p.Press("Down", "same as  tessarin zxm validate --app app_1")) << p.Dump();
  // The run ends in a card (no sign-in here); leaving it shows the form with its values.
  p.Keys("Down");
  // This is the third Down since App: to File, to More options, then to the button. The footer
  // changes to "enter  validate" once the button has the focus.
  ASSERT_TRUE(p.Press("Down", "enter  validate    ↑↓  move")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "esc/⏎  back")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "same as  tessarin zxm validate --app app_1")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "ZXM validate"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "app_1"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  QuitsCleanly(p, "q");
}

// The same choice is drawn in two ways: all options side by side when there is room, and one value
// with a ▾ when the pane is narrow.
TEST_F(UI, SectionFormCatalogNarrowsItsChoice) {
  Pane p;
  Open(p);
  ASSERT_TRUE(SectionFormsPick(p, "catalog", "ZXM Schema: Catalog", "Phone only")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "every OS  ·  android  ·  ios  ·  macos  ·  windows  ·  linux"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "⏎  Show"), 0) << p.Dump();
  // Row gives a negative number when the text is not on the screen, so LT 0 is the check for
  // absence.
  EXPECT_LT(Pane::Row(p.Last(), "zxm-schema.yaml at the project root"), 0) << "no File row" << p.Dump();
  p.Resize(70, 40);
  ASSERT_TRUE(p.WaitText("every OS ▾")) << p.Dump();
  // In the narrow layout Enter opens the list of options and does not submit the form.
  ASSERT_TRUE(p.Press("Enter", "enter  pick")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "windows"), 0) << p.Dump();
  // The first Escape closes just the list, back to the collapsed choice. It takes a second one to
  // leave the form.
  ASSERT_TRUE(p.Press("Escape", "every OS ▾")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  QuitsCleanly(p, "q");
}

// Stops at the confirmation and answers no, so the test covers the checks and the question without
// publishing.
TEST_F(UI, SectionFormPublishChecksAndAsks) {
  Pane p;
  Open(p);
  ASSERT_TRUE(SectionFormsPick(p, "publish", "ZXM Schema: Publish", "Republish version")) << p.Dump();
  // App, File, then Take over: on.
  p.Keys("Down");
  p.Keys("Down");
  ASSERT_TRUE(p.Press("Space", "same as  tessarin zxm publish --take-over")) << p.Dump();
  // The placeholder shows that an empty version is a valid answer, which the later Enter relies
  // on.
  ASSERT_TRUE(p.Press("Down", "none: publish the file")) << p.Dump();
  p.Keys("-l 0");
  // A version of 0 is refused even though it is a number. The row's error appears in place of the
  // question, so the check comes before the asking.
  ASSERT_TRUE(p.Press("Enter", "✗ a number, like 42")) << p.Dump();
  // One backspace removes the single "0" and leaves the row empty, which passes the check.
  p.Keys("BSpace");
  // The question speaks of moving the schema to code because Take over is on.
  ASSERT_TRUE(p.Press("Enter", "? Publish and move the schema to code?")) << p.Dump();
  ASSERT_TRUE(p.WaitFor([](const uie2e::Lines& s) { return Pane::Row(s, "? Publish") >= 0; })) << p.Dump();
  p.Keys("n");
  ASSERT_TRUE(p.WaitFor([](const uie2e::Lines& s) { return Pane::Row(s, "? Publish") < 0; })) << p.Dump();
  // Saying no leaves the form as it was, with Take over still on.
  EXPECT_GE(Pane::Row(p.Last(), "--take-over"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  QuitsCleanly(p, "q");
}

// Three forms in one run of the interface, each left with Escape to home before the palette is
// opened for the next.
TEST_F(UI, SectionFormsOfTheGuardAndFeedback) {
  Pane p;
  Open(p);
  ASSERT_TRUE(SectionFormsPick(p, "Check a command", "Guard: Check a command", "same as  tessarin guard check")) << p.Dump();
  // Enter on the empty row is refused with a message at the form, and no check is run.
  ASSERT_TRUE(p.Press("Enter", "✗ the command is required")) << p.Dump();
  p.Keys("-l " + uie2e::Quoted("git push --force origin main"));
  ASSERT_TRUE(p.WaitText("› Command   git push --force origin main")) << p.Dump();
  // The command line puts the value in single quotes, so that its spaces stay within one shell
  // argument when it is copied. It is read after Down, since the line follows a row once its edit
  // is done.
  ASSERT_TRUE(p.Press("Down", "same as  tessarin guard check 'git push --force origin main'")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();

  ASSERT_TRUE(SectionFormsPick(p, "Install hooks", "Guard: Install hooks", "This directory only")) << p.Dump();
  // With the write switch off the button reads Preview and the command line has no --write; both
  // change together when it is turned on below.
  EXPECT_GE(Pane::Row(p.Last(), "⏎  Preview"), 0) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "--write"), 0) << p.Dump();
  p.Keys("Down");
  p.Keys("Down");
  ASSERT_TRUE(p.Press("Down", "Off shows what would change. On writes it")) << p.Dump();
  // The switch is turned on but Enter is not pressed, so no hooks are installed by this test.
  ASSERT_TRUE(p.Press("Space", "⏎  Install")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "same as  tessarin guard install --write"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();

  ASSERT_TRUE(SectionFormsPick(p, "Feedback on an edit", "Feedback on an edit", "⏎  Accept")) << p.Dump();
  // "l" moves the choice from accept to reject, and the button and the command line follow it.
  ASSERT_TRUE(p.Press("l", "⏎  Reject")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "same as  tessarin feedback reject"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "? Send reject for this edit to Velmora?")) << p.Dump();
  // Declining ends the question before the verdict is sent.
  p.Keys("n");
  ASSERT_TRUE(p.WaitFor([](const uie2e::Lines& s) { return Pane::Row(s, "? Send") < 0; })) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", uie2e::kHome)) << p.Dump();
  QuitsCleanly(p, "q");
}

}  // namespace
