/*
 * Tests the guard and team cards, after the text helpers they rely on. The plain tests feed fixed
 * input to tuiText, sectionCleanLine and sectionDoc. The fixture tests run the cards against the
 * fixture's home folder, replacing the clock, the home lookup or the answer about a person where a
 * case needs it. Rules, events and membership are staged as files under that home, so a card's
 * outcome follows from what is on disk when it is called.
 */
#include "commands/ui/ui_sections_testutil.h"

#include "cli/errors.h"
#include "commands/ui/ui_sections_internal.h"
#include "guard/team.h"
#include "lib/style_key.h"
#include "lib/timefmt.h"

namespace uicmd::sectiontest {
namespace {

// On success the text becomes the body with its spaces and line ends kept; on an error it is
// trimmed and becomes the log. Blank output would leave an empty card, so " \n\t\n" is replaced by
// a sentence made from the title.
TEST(SectionText, BodyFallbackErrorsAndCleaning) {
  struct Case {
    const char* name;
    std::string printed;
    lib::Error err;
    bool ok;
    std::string body, log, code;
  } cases[] = {
      {"text kept as written", "  two\nlines  \n", {}, true, "  two\nlines  \n", "", ""},
      {"blank output", " \n\t\n", {}, true, "Guard x complete.\n", "", ""},
      {"control bytes and whole sequences removed", "a\x1b[31mred\x07\r\n", {}, true, "ared\n", "", ""},
      {"coded error keeps its code, output as log",
       "  partial\n",
       cli::NewUserError("KQ-GUARD-HUMAN", "Only you can change what the guard enforces."),
       false,
       "",
       "partial",
       "KQ-GUARD-HUMAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The printer writes first and fails afterwards, so the last case shows that text printed
    // before an error survives, trimmed from "  partial\n" to "partial".
    tui::ActionResult r = tuiText("Guard x", [&](lib::Writer& w) -> lib::Error {
      (void)w.Write(c.printed);
      return c.err;
    });
    EXPECT_EQ(r.Title, "Guard x");
    EXPECT_EQ(r.OK, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.Body, c.body);
    }
    EXPECT_EQ(r.Log, c.log);
    EXPECT_EQ(r.Code, c.code);
  }
}

// The first two cases ask for the same colour, 1;38;5;2, yet only the one built with lib::Sgr
// survives. A raw escape sequence goes as a whole, parameters included, while the words around it
// stay, even those it meant to hide.
TEST(SectionText, DrawnLinesKeepColoursAndLoseOtherControls) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"the program's colour kept", lib::Sgr("1;38;5;2") + "ok" + lib::SgrReset(), lib::Sgr("1;38;5;2") + "ok" + lib::SgrReset()},
      {"colour from outside dropped", "\x1b[1;38;5;2mok\x1b[0m \x1b[8mhidden", "ok hidden"},
      {"screen clear dropped", "a\x1b[2Jb\x1b[Hc", "abc"},
      {"title dropped", "x\x1b]0;owned\x07y", "xy"},
      {"link dropped", "x\x1b]8;;https://e.example\x1b\\y", "xy"},
      {"unfinished sequences dropped", "a\x1b[12", "a"},
      {"lone escape and bell", "a\x1b" "b\x07", "ab"},
      {"tab kept, carriage return dropped", "t\tx\r", "t\tx"},
      {"8-bit CSI dropped with its parameters, other text kept", "\xc2\x9b" "2J caf\xc3\xa9", " caf\xc3\xa9"},
      {"C1 control dropped", "a\xc2\x85" "b", "ab"},
      {"bidi override dropped", "a\xe2\x80\xae" "b", "ab"},
  };
  // In the 8-bit case the bytes c2 9b form one control character in UTF-8, while c3 a9 is an
  // accented letter. Removal has to go by whole characters, or ordinary text outside ASCII would
  // be damaged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sectionCleanLine(c.in), c.out);
  }
  // OSC 52 sets a terminal's clipboard, so the sequence must go together with its payload up to
  // the bell. The literal is split after \x07 because the f of "focus" would otherwise be read as
  // another hex digit.
  ui::Doc d = sectionDoc({ui::Para{.text = "mode: \x1b]52;c;ZXZpbA==\x07" "focus"}, ui::Block{}});
  ASSERT_EQ(d.blocks.size(), 1u) << "empty slots are left out";
  ui::Painter p;
  EXPECT_EQ(d.Render(p, 80), "mode: focus");
}

using GuardGlue = SectionGlue;

TEST_F(GuardGlue, CheckShowsTheActionsAndVerdictWithoutRunningIt) {
  tui::ActionResult r = tuiGuardCheck({}, "git push --force origin main");
  ASSERT_TRUE(r.OK) << r.ErrText << r.Log;
  EXPECT_EQ(r.Title, "Check a command");
  EXPECT_NE(r.Body.find("git.push"), std::string::npos) << r.Body;
  EXPECT_NE(r.Body.find("force=true"), std::string::npos) << r.Body;
  EXPECT_NE(r.Body.find("Verdict"), std::string::npos) << r.Body;
  EXPECT_EQ(r.Body.find('\x1b'), std::string::npos) << "guard text renders without colour";
  auto data = lib::json::Parse(r.Data);
  ASSERT_TRUE(data) << r.Data;
  // A line end, two spaces and a quote are how a first-level key looks in indented JSON; compact
  // output would not contain them.
  EXPECT_NE(r.Data.find("\n  \""), std::string::npos) << "two-space indentation";
}

// No hook is installed in either half, so joining alone moves the offer on. Without a team the
// card leads to teamjoin, and only a member is told about the missing hooks.
TEST_F(GuardGlue, StatusOffersJoiningBeforeHooks) {
  tui::ActionResult out = tuiGuardStatus({});
  ASSERT_TRUE(out.OK) << out.ErrText;
  EXPECT_EQ(out.Title, "Guard status");
  EXPECT_FALSE(out.Body.empty());
  EXPECT_TRUE(lib::json::Parse(out.Data));
  EXPECT_EQ(out.Goto, "teamjoin");
  EXPECT_EQ(out.Hint, "Join your team to apply its rules here.");

  joinedTeam();
  tui::ActionResult in = tuiGuardStatus({});
  ASSERT_TRUE(in.OK);
  EXPECT_EQ(in.Goto, "guardinstall");
  EXPECT_EQ(in.Hint, "No agent runs the guard yet: install its hooks.");
}

TEST_F(GuardGlue, WithoutAHomeEveryCardFailsUnderItsTitle) {
  // The failing lookup carries a code, which lets the loop below tell this error from any other
  // reason a card might fail.
  sectionEffects().home = []() -> lib::Result<std::string> {
    return lib::Fail(cli::NewUserError("KQ-CFG-HOME", "Couldn't find your home directory."));
  };
  struct Case {
    const char* title;
    std::function<tui::ActionResult()> run;
  } cases[] = {
      {"Guard status", [] { return tuiGuardStatus({}); }},
      {"Guard report", [] { return tuiGuardReport({}, std::chrono::hours(24)); }},
      {"Guard rules", [] { return tuiGuardRules({}); }},
      {"Team sync", [] { return tuiGuardSync({}); }},
      {"Team status", [] { return tuiTeamStatus({}); }},
      {"Team rules", [] { return tuiTeamRules({}); }},
      {"Velmora setup check", [] { return tuiVelmoraSetupCheck({}); }},
      {"Token telemetry", [] { return tuiTelemetryStatus({}); }},
      {"Connect with Vaela", [] { return tuiVaelaStatus({}); }},
      {"Test report", [] { return tuiVaelaReport({}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    tui::ActionResult r = c.run();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Title, c.title);
    EXPECT_EQ(r.Code, "KQ-CFG-HOME");
  }
  // These two return no card, so a missing home can only show as an empty list and as (false,
  // false).
  EXPECT_TRUE(tuiGuardRuleIDs().empty());
  EXPECT_EQ(tuiTeamState(), std::make_pair(false, false));
}

TEST_F(GuardGlue, ReportAndRulesCarryDocumentAndJSON) {
  tui::ActionResult report = tuiGuardReport({}, std::chrono::hours(24 * 7));
  ASSERT_TRUE(report.OK) << report.ErrText;
  EXPECT_FALSE(report.Doc.blocks.empty());
  EXPECT_TRUE(lib::json::Parse(report.Data));

  tui::ActionResult rules = tuiGuardRules({});
  ASSERT_TRUE(rules.OK) << rules.ErrText;
  EXPECT_NE(docText(rules).find("Guard rules"), std::string::npos);
  EXPECT_TRUE(lib::json::Parse(rules.Data));

  // The unclosed bracket makes the YAML unreadable. The card must report that instead of falling
  // back to other rules.
  writeFile(homePath(".tessarin/guard/rules.yaml"), "rules: [not: a rule\n");
  tui::ActionResult broken = tuiGuardRules({});
  EXPECT_FALSE(broken.OK);
  EXPECT_TRUE(tuiGuardRuleIDs().empty()) << "a rules file that does not load gives no ids";
}

TEST_F(GuardGlue, ReportCountsOnlyThePeriod) {
  // The clock is frozen so that the age of the events and the start of each period are measured
  // from the same instant.
  lib::Time now = guard::NowUTC();
  sectionEffects().now = [now] { return now; };
  std::string log;
  for (int hours_ago : {1, 30, 50}) {
    lib::Time at = now.Add(-std::chrono::hours(hours_ago));
    log += R"({"ts":")" + lib::FormatRFC3339(at, lib::TimeDigits::kNanos) + R"(","ev":"pre"})" + "\n";
  }
  writeFile(homePath(".tessarin/guard/events.jsonl"), log);
  struct Case {
    int hours;
    int checked;
  } cases[] = {{24, 1}, {48, 2}, {72, 3}};
  // Each longer period takes in one more event: 48 hours cover those from 1 and 30 hours ago but
  // leave out the one from 50.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    tui::ActionResult r = tuiGuardReport({}, std::chrono::hours(c.hours));
    ASSERT_TRUE(r.OK) << r.ErrText;
    auto v = lib::json::Parse(r.Data);
    ASSERT_TRUE(v) << r.Data;
    EXPECT_EQ((*v)["checked"], c.checked);
  }
}

TEST_F(GuardGlue, RuleIDsAndPacksAreSortedAndDistinct) {
  // The ids are written in reverse order, zz.last before aa.first, so a list that merely followed
  // the file would fail the sort check.
  writeFile(homePath(".tessarin/guard/rules.yaml"),
            "rules:\n  - {id: zz.last, action: git.push, verdict: ask, say: later}\n"
            "  - {id: aa.first, action: git.push, verdict: ask, say: sooner}\n");
  std::vector<std::string> ids = tuiGuardRuleIDs();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Looking at neighbours is enough to find a duplicate because the list has just been shown to be
  // sorted.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "aa.first"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "zz.last"), ids.end());

  std::vector<tui::Choice> packs = tuiGuardPacks();
  ASSERT_FALSE(packs.empty());
  EXPECT_TRUE(std::is_sorted(packs.begin(), packs.end(),
                             [](const tui::Choice& a, const tui::Choice& b) { return a.Value < b.Value; }));
  for (const tui::Choice& c : packs) EXPECT_FALSE(c.Help.empty()) << c.Value;
}

TEST_F(GuardGlue, InstallPreviewNamesTheWriteSwitchAndWritesNothing) {
  // Only "on" and "off" set the intent; "maybe" and the empty text leave it unset. All four must
  // still give a working preview.
  for (const char* intent : {"on", "off", "maybe", ""}) {
    SCOPED_TRACE(intent);
    tui::ActionResult r = tuiGuardInstall({}, {.Host = "claude-code", .Intent = intent, .Project = false, .Write = false});
    ASSERT_TRUE(r.OK) << r.ErrText << r.Log;
    EXPECT_EQ(r.Title, "Install guard hooks");
    EXPECT_NE(r.Body.find("turn Write on"), std::string::npos) << r.Body;
    // The guard command's own wording must not leak into the card, where there is no flag to type.
    EXPECT_EQ(r.Body.find("--write"), std::string::npos) << r.Body;
  }
  // Checked once after the loop, so a write by any of the four previews would show.
  EXPECT_FALSE(std::filesystem::exists(homePath(".claude/settings.json")));
}

TEST_F(GuardGlue, SyncOutsideATeamSendsNothingAndOffersJoining) {
  tui::ActionResult r = tuiGuardSync({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Title, "Team sync");
  EXPECT_EQ(r.ErrText, "Not in a team");
  EXPECT_EQ(r.Hint, "Join your team first.");
  EXPECT_EQ(r.Goto, "teamjoin");
  // A refused sync must not leave a team file behind, or later cards could take this machine for a
  // member.
  EXPECT_FALSE(std::filesystem::exists(homePath(".tessarin/guard/team.json")));
}

TEST_F(GuardGlue, SetupRefusesAgentsAndFailsSignedOutBeforeTouchingClaude) {
  human = false;
  tui::ActionResult agent = tuiGuardSetup({});
  EXPECT_FALSE(agent.OK);
  EXPECT_EQ(agent.Title, "Set up guard");
  EXPECT_EQ(agent.ErrText,
            "exceptions can only be granted by you, from an interactive terminal (not from an agent's shell)");

  human = true;
  // With a person present, setup gets as far as joining, which fails without a sign-in. The
  // settings file must still be absent afterwards, since it is written only once the team step has
  // succeeded.
  tui::ActionResult signedOut = tuiGuardSetup({});
  EXPECT_FALSE(signedOut.OK);
  EXPECT_EQ(signedOut.Title, "Set up guard");
  EXPECT_EQ(signedOut.ErrText, "Could not join your team");
  EXPECT_EQ(signedOut.Hint, "Sign in, then try again.");
  EXPECT_EQ(signedOut.Goto, "login");
  EXPECT_FALSE(signedOut.Body.empty());
  EXPECT_FALSE(std::filesystem::exists(homePath(".claude/settings.json")));
}

using TeamGlue = SectionGlue;

TEST_F(TeamGlue, RulesAreReadOnlyAndStrongestFirst) {
  tui::ActionResult none = tuiTeamRules({});
  ASSERT_TRUE(none.OK);
  // Having no team rules is an ordinary state, so the card succeeds and explains where rules come
  // from instead of showing an error.
  EXPECT_EQ(none.Body,
            "No team rules on this machine. Join your team under Velmora › Team › Join; admins edit the rules at " +
                velmoraAgentsPage() + "\n");

  // The ask rule stands before the deny rule here, so the order expected below can only come from
  // sorting by strength. In double quotes YAML reads \e as the escape byte, which puts a real
  // colour sequence into the message.
  writeFile(homePath(".tessarin/guard/org-rules.yaml"),
            "rules:\n"
            "  - {id: org.ask-push, action: git.push, verdict: ask, shadow: true, say: \"Pushing \\e[31mhere\"}\n"
            "  - {id: org.no-force, action: git.push, verdict: deny, say: No force pushes}\n");
  tui::ActionResult rules = tuiTeamRules({});
  ASSERT_TRUE(rules.OK) << rules.ErrText;
  // The verdict is padded so that "deny" and three spaces put the id in the eighth column, where
  // the message line below also starts. The longer "ask (shadow)" pushes its id to the right. The
  // colour sequence is gone and "Pushing here" remains.
  EXPECT_EQ(rules.Body,
            "deny   org.no-force\n       No force pushes\n"
            "ask (shadow) org.ask-push\n       Pushing here\n"
            "\nRead-only here; admins edit them at " + velmoraAgentsPage() + "\n");

  // A broken file must not look like an empty rule set, which would tell a member that the team
  // has no rules.
  writeFile(homePath(".tessarin/guard/org-rules.yaml"), "rules: [broken\n");
  tui::ActionResult broken = tuiTeamRules({});
  EXPECT_FALSE(broken.OK);
  EXPECT_FALSE(broken.ErrText.empty());
}

TEST_F(TeamGlue, StateReadsMembershipAndSharing) {
  EXPECT_EQ(tuiTeamState(), std::make_pair(false, false));
  joinedTeam(true);
  EXPECT_EQ(tuiTeamState(), std::make_pair(true, true));
  joinedTeam(false);
  EXPECT_EQ(tuiTeamState(), std::make_pair(true, false));
  // A team file that does not parse counts as no membership, so the earlier (true, false) falls
  // back to (false, false).
  writeFile(homePath(".tessarin/guard/team.json"), "{not json");
  EXPECT_EQ(tuiTeamState(), std::make_pair(false, false));
}

TEST_F(TeamGlue, StatusOutsideATeamOffersJoining) {
  tui::ActionResult r = tuiTeamStatus({});
  // Being outside a team is no failure: the card succeeds and adds the way to join, and that offer
  // disappears once the machine is a member.
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Title, "Team status");
  EXPECT_EQ(r.Goto, "teamjoin");
  EXPECT_TRUE(lib::json::Parse(r.Data));
  joinedTeam();
  tui::ActionResult in = tuiTeamStatus({});
  EXPECT_TRUE(in.Goto.empty());
  EXPECT_NE(in.Data.find("org_1"), std::string::npos) << in.Data;
}

TEST_F(TeamGlue, JoinRefusesAnAgentsShell) {
  human = false;
  tui::ActionResult r = tuiTeamJoin({}, "", "");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Title, "Join your team");
  // The join card refuses with a coded error and its short text, whereas the setup card shows the
  // guard's longer message as its error text.
  EXPECT_EQ(r.Code, "KQ-GUARD-HUMAN");
  EXPECT_EQ(r.ErrText, "Only you can change what the guard enforces.");
  // The refusal has to come before anything is stored, because the presence of a valid team file
  // is what makes this machine a member.
  EXPECT_FALSE(std::filesystem::exists(homePath(".tessarin/guard/team.json")));
}

}  // namespace
}  // namespace uicmd::sectiontest
