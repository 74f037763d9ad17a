// The section hubs in a real terminal: Velmora with its Guard, Team and Token telemetry
// hubs, ZXM Schema and Connect with Vaela, their questions, and the hand-off of the
// terminal to a child command. A fresh HOME, signed out, not in a team, 120x40; TMPDIR
// is the test's own folder, so a left-over outcome file would show.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui_pane.h"

namespace {

using uie2e::Lines;
using uie2e::Pane;
using uie2e::UI;
using namespace std::chrono_literals;

// Opens a screen through the palette: the query's best match, then enter.
::testing::AssertionResult sectionsGoTo(Pane& p, const std::string& query, const std::string& then) {
  p.Keys(":");
  // Letters sent before the palette is up would reach the screen beneath, where single keys such
  // as g, p and q are shortcuts.
  if (!p.WaitText("Go to")) return ::testing::AssertionFailure() << "no palette" << p.Dump();
  p.Keys("-l " + uie2e::Quoted(query));
  // Enter is sent without looking at which row is on top. The text in `then` is therefore the
  // proof that the right screen opened, and it should be text that home and the palette do not
  // show.
  p.Keys("Enter");
  if (!p.WaitText(then)) return ::testing::AssertionFailure() << "no " << then << p.Dump();
  return ::testing::AssertionSuccess();
}

// The test process's working folder for one test; the pane starts there.
class sectionsInDir {
 public:
  // The old folder is stored before the change, since members are initialised ahead of the
  // constructor body. The working folder belongs to the whole process, so the object has to exist
  // before Open starts the pane.
  explicit sectionsInDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~sectionsInDir() {
    // The error_code form does not throw when the old folder cannot be entered. A throw out of a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  // A copy would restore the old folder a second time, at the end of its own life, so copying is
  // ruled out.
  sectionsInDir(const sectionsInDir&) = delete;
  sectionsInDir& operator=(const sectionsInDir&) = delete;

 private:
  std::filesystem::path old_;
};

// Searches the folder and everything below it for names that start with the hand-off prefix, and
// returns full paths so that a failed comparison prints where the left-over is.
std::vector<std::string> sectionsHandoffFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // With an error_code, a folder that cannot be opened gives an iterator already at its end, and
  // the result is an empty list.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tessarin-handoff-")) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(UI, VelmoraHubRowsAndTheCopyKey) {
  Pane p;
  Open(p);
  // Comes before the first y, because the test then reads the copied text back through Buffer().
  p.AcceptClipboard();
  ASSERT_TRUE(p.Press("g", "Cloud › Velmora")) << p.Dump();
  for (const char* text : {"1 Set up Velmora", "2 Setup check", "3 Guard ›", "4 Team ›", "5 Token telemetry ›",
                           "6 Feedback on an edit", "7 Dashboard", "same as  tessarin velmora setup", "enter  select",
                           "y  copy command", "esc  back"})
    EXPECT_GE(Pane::Row(p.Last(), text), 0) << text << p.Dump();
  ASSERT_TRUE(p.Press("y", "Copied the command")) << p.Dump();
  // The buffer is polled and the screen lines are ignored, since the note on the screen and the
  // copied text need not arrive at the same moment.
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return p.Buffer() == "tessarin velmora setup"; }, 5s)) << p.Buffer();
  // Six steps down from row 1 end on row 7, the dashboard.
  for (int i = 0; i < 6; ++i) p.Keys("Down");
  ASSERT_TRUE(p.WaitText("› 7 Dashboard")) << p.Dump();
  // The dashboard has no command line, which is why y has nothing to copy there.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) { return Pane::Row(s, "same as") < 0; })) << p.Dump();
  p.Keys("y");
  // Up follows y so that there is something to wait for. Once row 6 is marked, the y before it has
  // been handled too, and the absence of "Copied" means something.
  p.Keys("Up");
  ASSERT_TRUE(p.WaitText("› 6 Feedback on an edit")) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "Copied"), 0) << p.Dump();
  // The buffer still holds the copy made on row 1, so a copy from another row would show as a
  // different text.
  EXPECT_EQ(p.Buffer(), "tessarin velmora setup") << "y on the dashboard copies nothing";
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  QuitsCleanly(p, "q");
}

// Quick setup is answered first with no and then with yes. Signed out, the yes fails at joining
// the team, and the hook file must not have been written by then.
TEST_F(UI, GuardHubQuickSetupSignedOut) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("g", "Cloud › Velmora")) << p.Dump();
  ASSERT_TRUE(p.Press("3", "Cloud › Velmora › Guard")) << p.Dump();
  for (const char* text : {"1 Status", "2 Report", "3 Rules in force", "4 Check a command", "5 Allow an exception",
                           "6 Add a rule pack", "7 Install hooks", "8 Create rules file", "9 Quick setup"})
    EXPECT_GE(Pane::Row(p.Last(), text), 0) << text << p.Dump();
  ASSERT_TRUE(p.Press("9", "Join your team and hook settings.json?")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Set up"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Not now"), 0) << p.Dump();
  p.Keys("n");
  // The question has to be gone before the next 9 is pressed, or the text waited for there could
  // be the old question.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) { return Pane::Row(s, "hook settings.json?") < 0; })) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "› 9 Quick setup"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("9", "Join your team and hook settings.json?")) << p.Dump();
  p.Keys("y");
  ASSERT_TRUE(p.WaitText("Could not join your team")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Set up guard"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Sign in, then try again."), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "open Sign in"), 0) << p.Dump();
  // The join is the step that fails, so settings.json must still be absent: no hooks are left
  // behind by a set-up that did not get through.
  EXPECT_FALSE(std::filesystem::exists(p.Home() / ".claude" / "settings.json"));
  ASSERT_TRUE(p.Press("Escape", "› 9 Quick setup")) << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UI, GuardStatusCheckAndLeavingTheHub) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("g", "Cloud › Velmora")) << p.Dump();
  ASSERT_TRUE(p.Press("3", "Cloud › Velmora › Guard")) << p.Dump();
  p.Keys("1");
  ASSERT_TRUE(p.WaitText("Cloud › Velmora › Guard › Guard status")) << p.Dump();
  // The title and the result are waited for one after the other, so a slow answer does not fail
  // the test on the title alone.
  ASSERT_TRUE(p.WaitText("open Team: Join")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 1 Status")) << p.Dump();
  ASSERT_TRUE(p.Press("4", "Check a command")) << p.Dump();
  p.Keys("-l " + uie2e::Quoted("git push --force origin main"));
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Verdict")) << p.Dump();
  // The verdict shows how the typed command was read: git push as the action git.push, and --force
  // as force=true.
  EXPECT_GE(Pane::Row(p.Last(), "git.push"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "force=true"), 0) << p.Dump();
  // The check's result goes back to its form, the form to the hub, the hub to its parent.
  ASSERT_TRUE(p.Press("Escape", "⏎  Check")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 4 Check a command")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Cloud › Velmora › Guard"), 0) << p.Dump();
  // The hub's parent opens with Guard still marked, so the way back keeps the place the user came
  // from.
  ASSERT_TRUE(p.Press("Escape", "› 3 Guard ›")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "same as  tessarin guard"), 0) << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UI, TeamHubOutsideATeam) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("g", "Cloud › Velmora")) << p.Dump();
  ASSERT_TRUE(p.Press("4", "Cloud › Velmora › Team")) << p.Dump();
  p.Keys("2");
  ASSERT_TRUE(p.WaitText("No team rules on this machine.")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Join your team under Velmora › Team › Join"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 2 Team rules")) << p.Dump();
  // One row of the hub: the key that picks it and the advice its card has to show outside a team.
  struct item {
    std::string key, hint;
  };
  for (const auto& it : std::vector<item>{{"3", "Join your team first."},
                                          {"5", "Join your team first: Velmora › Team › Join."}}) {
    // Adds the key to failures inside this pass, so the log tells which of the two rows went
    // wrong.
    SCOPED_TRACE(it.key);
    p.Keys(it.key);
    ASSERT_TRUE(p.WaitText("Not in a team")) << it.key << p.Dump();
    EXPECT_GE(Pane::Row(p.Last(), it.hint), 0) << it.key << p.Dump();
    EXPECT_GE(Pane::Row(p.Last(), "open Team: Join"), 0) << it.key << p.Dump();
    // Looks for a question mark anywhere on the screen. The card's own texts must therefore stay
    // free of one, or this check fails.
    EXPECT_LT(Pane::Row(p.Last(), "?"), 0) << "no question first" << p.Dump();
    ASSERT_TRUE(p.Press("Escape", "same as  tessarin guard")) << p.Dump();
  }
  // The card's jump opens the join form, which returns to the hub, not to the card.
  ASSERT_TRUE(p.Press("5", "Not in a team")) << p.Dump();
  // The card's jump key is g here, though on home the same key opens the Velmora hub.
  ASSERT_TRUE(p.Press("g", "same as  tessarin guard team join")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 5 Share decisions")) << p.Dump();
  ASSERT_TRUE(p.Press("6", "Leave your team? Its rules stop applying here")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Leave"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Stay"), 0) << p.Dump();
  p.Keys("y");
  ASSERT_TRUE(p.WaitText("Cloud › Velmora › Team › Leave team")) << p.Dump();
  // The outcome of leaving is not pinned down. The wait ends when the esc hint is there and
  // "Working" is not, which a success and an error card can both meet.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) { return Pane::Row(s, "esc") >= 0 && Pane::Row(s, "Working") < 0; }))
      << p.Dump();
  QuitsCleanly(p, "C-c");
}

// The main point is the hand-off: y gives the terminal to a child command, the child fails for
// want of a sign-in, and the interface takes the terminal back and shows the error on a card.
TEST_F(UI, SetupCheckTelemetryAndTheHandOff) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("g", "Cloud › Velmora")) << p.Dump();
  p.Keys("2");
  ASSERT_TRUE(p.WaitText("steps left")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 2 Setup check")) << p.Dump();
  ASSERT_TRUE(p.Press("5", "Cloud › Velmora › Token telemetry")) << p.Dump();
  p.Keys("1");
  ASSERT_TRUE(p.WaitText("telemetry is off")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 1 Status")) << p.Dump();
  ASSERT_TRUE(p.Press("2", "Turn on telemetry? It asks you first")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Continue"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Not now"), 0) << p.Dump();
  // From here the child owns the terminal, so the wait that follows is longer than the default
  // ones and looks for the error code.
  p.Keys("y");
  // The child fails signed out and says so itself; the card then carries its error.
  ASSERT_TRUE(p.WaitText("KQ-AUTH-001", 30s)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Turn on token telemetry"), 0) << p.Dump();
  // The first value of Modes() is 1 while the interface has the full screen and 0 after it ends.
  // The second is left out of the comparison here and is checked after the exit.
  EXPECT_EQ(p.Modes().substr(0, 1), "1") << "the interface has the full screen again";
  EXPECT_EQ(sectionsHandoffFiles(p.Home()), std::vector<std::string>{}) << "no outcome file is left";
  ASSERT_TRUE(p.Press("Escape", "› 2 Turn on")) << p.Dump();
  p.Keys("C-c");
  // The exit text comes after the interface has ended, so the modes read next are those left to
  // the shell.
  ASSERT_TRUE(p.WaitText("[exit 0]")) << p.Dump();
  EXPECT_EQ(p.Modes(), "0 0");
  // The child had the terminal, standard error included: its own report is there.
  EXPECT_NE(p.ErrText().find("KQ-AUTH-001"), std::string::npos) << p.ErrText();
  // Checked a second time because the exit is another point at which a file could be left.
  EXPECT_EQ(sectionsHandoffFiles(p.Home()), std::vector<std::string>{});
}

// A set-up that ran to its end with a failed step: the card names the failed step and
// its fix from the child's own report, and the check after it shows every step.
TEST_F(UI, VelmoraSetupWithAFailedStepSaysWhatFailed) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("g", "Cloud › Velmora")) << p.Dump();
  ASSERT_TRUE(p.Press("1", "Runs in this terminal")) << p.Dump();
  // Every step but the sign-in off: signed out, the sign-in is the one that fails.
  p.Keys("Right Down Right Down Right Down Right Down Right Down Down Right");
  // The flags confirm that the whole run of keys was handled and hit the intended rows. Enter
  // before that would start the set-up with steps still on.
  ASSERT_TRUE(p.WaitText("same as  tessarin velmora setup --skip-mcp --skip-plugin-updates --skip-guard "
                         "--skip-telemetry --skip-facts"))
      << p.Dump();
  p.Keys("Enter");
  // The code is the card's: the child's own report on the terminal does not show it.
  ASSERT_TRUE(p.WaitText("KQ-SETUP-002", 60s)) << p.Dump();
  EXPECT_EQ(p.Modes().substr(0, 1), "1") << "the interface has the full screen again";
  // Texts from the child's report as the card gives them: the count, the failed step with its
  // reason, a switched-off step listed as skipped, and the advice.
  for (const char* text : {"Set up Velmora", "1 step failed", "sign-in: failed · not signed in", "guard: skipped",
                           "Sign in, then try again."})
    EXPECT_GE(Pane::Row(p.Last(), text), 0) << text << p.Dump();
  // A run that reached its end with a failed step must not be told as one that was cut short.
  EXPECT_LT(Pane::Row(p.Last(), "It stopped before it finished"), 0) << p.Dump();
  EXPECT_EQ(sectionsHandoffFiles(p.Home()), std::vector<std::string>{}) << "no outcome file is left";
  ASSERT_TRUE(p.Press("Escape", "› 1 Set up Velmora")) << p.Dump();
  p.Keys("C-c");
  ASSERT_TRUE(p.WaitText("[exit 0]")) << p.Dump();
  EXPECT_EQ(p.Modes(), "0 0");
}

TEST_F(UI, ZXMHubAndTheInitForm) {
  Pane p;
  // The interface works in a project folder of the test's own, with a schema to check.
  const std::filesystem::path app = p.Home() / "app";
  std::filesystem::create_directories(app);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the interface starts.
  std::ofstream(app / "zxm-schema.yaml")
      << "schema: zxm-schema/1\nmode: A\npurpose: adaptation\ninputs:\n  motion: [steps]\noutputs:\n  focus:\n"
         "    forms: [state]\n    granularity: band\nretention: latest_only\naccel_placement: pocket\n";
  // Must stand before Open, because the pane starts in the folder the test process is in at that
  // time.
  sectionsInDir here(app);
  // The app id comes from the environment, so the validate form can be run without typing one.
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1 TESSARIN_APP_ID=app_1");
  ASSERT_TRUE(sectionsGoTo(p, "ZXM Schema", "Build › ZXM Schema"));
  ASSERT_TRUE(p.Press("3", "same as  tessarin zxm validate")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "ZXM validate"), 0) << p.Dump();
  p.Keys("Enter");
  // Signed out, the validation ends with the sign-in error; its card then leads back to the form,
  // the hub and home, one Escape each.
  ASSERT_TRUE(p.WaitText("KQ-AUTH-001", 20s)) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "⏎  Validate")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 3 Validate")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  ASSERT_TRUE(sectionsGoTo(p, "init", "same as  tessarin init")) << p.Dump();
  p.Keys("Enter");
  // The question may or may not come. A short wait answers it if it does, and otherwise the test
  // goes on to the result.
  if (p.WaitText("config.yaml?", 3s)) p.Keys("y");
  ASSERT_TRUE(p.WaitText("Created .tessarin/config.yaml", 20s)) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "✗"), 0) << p.Dump();
  // The config has to land in the project folder entered above, which shows that the interface
  // works where it was started.
  EXPECT_TRUE(std::filesystem::exists(app / ".tessarin" / "config.yaml")) << p.Dump();
  QuitsCleanly(p, "C-c");
}

// Connecting is run with Write off, so it ends as a preview, and the test checks that the agent's
// settings files were not created.
TEST_F(UI, VaelaHubWithoutTheApp) {
  Pane p;
  Open(p);
  ASSERT_TRUE(sectionsGoTo(p, "Connect with Vaela", "Tools › Connect with Vaela"));
  p.Keys("1");
  ASSERT_TRUE(p.WaitText("Codex")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Claude Code"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Cursor"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 1 Status")) << p.Dump();
  ASSERT_TRUE(p.Press("2", "Connect an agent")) << p.Dump();
  // Enter runs the form as it opens, with Write off. The result says so and names the switch that
  // would apply it.
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText(" · turn Write on to apply it", 20s)) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Connect Claude Code"), 0) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "--write"), 0) << p.Dump();
  // Both files a real connection might touch are looked for in the test's own home.
  EXPECT_FALSE(std::filesystem::exists(p.Home() / ".claude" / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(p.Home() / ".claude.json"));
  ASSERT_TRUE(p.Press("Escape", "⏎  Preview")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 2 Connect an agent")) << p.Dump();
  p.Keys("4");
  ASSERT_TRUE(p.WaitText("KQ-VAELA-TRIAL", 20s)) << p.Dump();
  QuitsCleanly(p, "C-c");
}

}  // namespace
