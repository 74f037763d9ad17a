/*
 * Checks the Velmora cards and prepared commands through the shared section fixture. Tests use the
 * fixture's services for real output and replace single slots where they need to see an argument
 * or force a result. The opener is recorded in a list and child commands are only built and
 * compared, so the expectations are about addresses, argument lists and cards.
 */
#include "commands/ui/ui_sections_testutil.h"

namespace uicmd::sectiontest {
namespace {

using VelmoraGlue = SectionGlue;

TEST_F(VelmoraGlue, TelemetryStatusWithoutACredentialShowsItOff) {
  tui::ActionResult r = tuiTelemetryStatus({});
  ASSERT_TRUE(r.OK) << r.ErrText;
  EXPECT_EQ(r.Title, "Token telemetry");
  EXPECT_NE(docText(r).find("telemetry is off"), std::string::npos) << docText(r);
}

// The fake status service records its fetch argument. Comparing the whole vector proves two things
// at once: the flag equals the stored state, and the service was called exactly once, even when no
// credential is stored.
TEST_F(VelmoraGlue, UsageIsFetchedOnlyWithAStoredCredential) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    std::vector<bool> asked;
    sectionServices().telemetryCredential = [&](const std::string&) { return stored; };
    sectionServices().telemetryStatus = [&](std::stop_token, const std::string&, bool fetch) {
      asked.push_back(fetch);
      return std::vector<ui::Block>{ui::Para{.text = "status"}};
    };
    tui::ActionResult r = tuiTelemetryStatus({});
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(asked, std::vector<bool>{stored});
  }
}

// Covers both answers of the check. The first call uses the fixture's service and finds steps
// left, so the hint appears; the replaced service then reports true, and the hint must be empty.
// The card is OK both times.
TEST_F(VelmoraGlue, SetupCheckReportsWhatIsMissingAndStaysOK) {
  tui::ActionResult r = tuiVelmoraSetupCheck({});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Title, "Velmora setup check");
  EXPECT_NE(docText(r).find("steps left"), std::string::npos) << docText(r);
  EXPECT_EQ(r.Hint, "Choose Set up Velmora to set up what is missing.");
  // Setup would be expected to touch agent settings, so the absence of this file shows that the
  // check only looked.
  EXPECT_FALSE(std::filesystem::exists(homePath(".claude/settings.json"))) << "a check changes nothing";

  sectionServices().setupCheck = [](std::stop_token, const std::string&) {
    return std::pair<std::vector<ui::Block>, bool>({ui::Para{.text = "all set"}}, true);
  };
  tui::ActionResult done = tuiVelmoraSetupCheck({});
  EXPECT_TRUE(done.OK);
  EXPECT_TRUE(done.Hint.empty()) << "every step in place needs no hint";
}

// Pins the texts as well as the order, so adding or rewording a reason means changing this table
// too.
TEST_F(VelmoraGlue, FeedbackReasonsAreTheFixedSortedTable) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"accepted-with-changes", "accepted after you changed it"},
      {"breaks-checks", "breaks tests, lint or the build"},
      {"incomplete", "is missing part of the task"},
      {"incorrect", "does not do what was asked"},
      {"looks-good", "accepted as is"},
      {"other", "another reason"},
      {"out-of-scope", "changes more than was asked"},
      {"security", "introduces a security problem"},
      {"style", "does not follow the codebase's conventions"},
      {"violates-decision", "contradicts a recorded decision"},
      {"wrong-approach", "solves the problem the wrong way"},
  };
  // The second round shows that building the list leaves nothing behind: the same entries come
  // back, without duplicates or a changed order.
  for (int round = 0; round < 2; ++round) {
    std::vector<tui::Choice> got = tuiFeedbackReasons();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].Value, want[i].first);
      EXPECT_EQ(got[i].Help, want[i].second);
    }
  }
}

// The capitalised "Reject" case shows that the title comparison is case-sensitive. The refusal
// code is the same for the three verdicts, which shows that the command's own error reaches the
// card.
TEST_F(VelmoraGlue, FeedbackTitleFollowsTheExactVerdict) {
  // The test run has no terminal, so the command itself refuses before sending.
  struct Case {
    const char* verdict;
    const char* title;
  } cases[] = {{"reject", "Reject the edit"}, {"Reject", "Accept the edit"}, {"accept", "Accept the edit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    tui::FeedbackOpts o;
    o.Verdict = c.verdict;
    o.Task = "T-1";
    tui::ActionResult r = tuiFeedback({}, o);
    EXPECT_EQ(r.Title, c.title);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, "KQ-FEEDBACK-001");
  }
}

TEST_F(VelmoraGlue, DashboardOpensTheAgentsPageThroughTheOpener) {
  tui::ActionResult r = tuiVelmoraDashboard({});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Title, "Velmora dashboard");
  // Exactly one recorded address rules out both a missed and a repeated opening.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], velmoraAgentsPage());
  EXPECT_EQ(r.Body, "Opening " + velmoraAgentsPage() +
                        "\nTeam totals, your own numbers, and (for admins) the team rules editor.\n");
}

// Compares whole argument lists, beginning with the program's own path. The case with several
// flags would fail if they were reordered, dropped or joined into one word.
TEST_F(VelmoraGlue, ChildCommandsRunThisProgramWithTheirWords) {
  struct Case {
    const char* name;
    std::function<lib::Result<tui::PreparedChild>()> build;
    std::vector<std::string> argv;
  } cases[] = {
      {"setup without flags", [] { return tuiVelmoraSetupCmd({}); },
       {"/opt/tessarin/bin/tessarin", "velmora", "setup"}},
      {"setup with flags in order", [] { return tuiVelmoraSetupCmd({"--skip-mcp", "--agents", "claude", "--org", "o"}); },
       {"/opt/tessarin/bin/tessarin", "velmora", "setup", "--skip-mcp", "--agents", "claude", "--org", "o"}},
      {"telemetry on", [] { return tuiTelemetryOnCmd(); },
       {"/opt/tessarin/bin/tessarin", "velmora", "telemetry", "on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = c.build();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->argv, c.argv);
    // The environment must be present before its last entry is read below; that position is where
    // the outcome variable is expected.
    ASSERT_TRUE(child->env);
    // The outcome file goes with it and is taken back by the outcome reader.
    EXPECT_TRUE(child->env->back().starts_with("TESSARIN_HANDOFF_ERROR="));
    EXPECT_FALSE(tuiHandoffOutcome(*child)) << "an empty outcome file is no outcome";
  }
  // Without a path to this program there is no command to prepare, so the lookup's error must come
  // back with its message unchanged.
  sectionEffects().stable_executable = []() -> lib::Result<std::string> { return lib::Fail(lib::Err("no exe")); };
  auto none = tuiTelemetryOnCmd();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no exe");
}

}  // namespace
}  // namespace uicmd::sectiontest
