/*
 * Checks the wording of the trial and status documents. A test fills the data structs by hand, has
 * the code under test turn them into blocks, and looks for fragments in the plain text that Text()
 * makes of them. The progress, report and pool tests go on changing one object between renderings,
 * so their steps depend on their order and on what earlier steps left set. The status test also
 * replaces the program lookup, since an entry's state depends on which commands can be found.
 */
#include "commands/vaela/vaela_trial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proc/external.h"
#include "ui/doc_testutil.h"
#include "ui/table.h"

namespace vaelacmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Text(const std::vector<ui::Block>& blocks) {
  ui::Doc doc;
  for (const auto& b : blocks) doc.Add(b);
  return ui::testing::Plain(doc);
}

TEST(VaelaTrialDocs, DaysAndZones) {
  EXPECT_EQ(vaelaDay("2026-03-03"), "Tue, Mar 3");
  EXPECT_EQ(vaelaDay("2026-12-31"), "Thu, Dec 31");
  // February 30 has the right shape but is no calendar day. It comes back as given, not rolled
  // over into March, and so does text that is no date at all.
  EXPECT_EQ(vaelaDay("2026-02-30"), "2026-02-30");
  EXPECT_EQ(vaelaDay("soon"), "soon");
  EXPECT_EQ(vaelaZone(""), "UTC");
  // The region before the slash is dropped and the underscore becomes a space; an empty zone reads
  // as UTC.
  EXPECT_EQ(vaelaZone("America/New_York"), "New York");
  EXPECT_EQ(vaelaZone("UTC"), "UTC");
}

// A trial in mid-run. March 2 to 13, 2026 runs from a Monday to a Friday and holds ten weekdays,
// which agrees with total = 10. state_today is set to false on purpose: an unset value means
// something else, as the progress test shows.
vaela::Trial Running() {
  vaela::Trial t;
  t.phase = "running";
  t.starts_on = "2026-03-02";
  t.ends_on = "2026-03-13";
  t.total = 10;
  t.day = 3;
  t.rated_days = 2;
  t.time_zone = "Europe/Berlin";
  t.state_today = false;
  return t;
}

TEST(VaelaTrialDocs, ProgressRowsByPhase) {
  vaela::Trial t = Running();
  std::string running = Text(vaelaTrialProgressDoc(t));
  EXPECT_THAT(running, HasSubstr("Test running"));
  EXPECT_THAT(running, HasSubstr("Day 3 of 10"));
  EXPECT_THAT(running, HasSubstr("\u00b7 rated 2"));
  EXPECT_THAT(running, HasSubstr("Mon, Mar 2 \u2013 Fri, Mar 13"));
  EXPECT_THAT(running, HasSubstr("\u00b7 Berlin time"));
  EXPECT_THAT(running, HasSubstr("No agent has got your state yet"));
  EXPECT_THAT(running, HasSubstr("The report is ready the day after the test ends."));

  // Unset means it is not known whether an agent got the state, so the sentence that claims none
  // did must disappear.
  t.state_today.reset();
  t.void_dates = std::vector<std::string>{"2026-03-04"};
  // Without a day number there is no "Day 3 of 10" to show, and the row says that no test takes
  // place today. The single void date checks the singular "1 day".
  t.day.reset();
  std::string no_today = Text(vaelaTrialProgressDoc(t));
  EXPECT_THAT(no_today, Not(HasSubstr("No agent has got your state yet"))) << "null is not false";
  EXPECT_THAT(no_today, HasSubstr("No test today"));
  EXPECT_THAT(no_today, HasSubstr("1 day"));

  // The void date and the two rated days are still set here, yet a trial that has not begun must
  // show no progress. Both spellings are checked, so the label is caught with or without capitals.
  t.phase = "scheduled";
  std::string scheduled = Text(vaelaTrialProgressDoc(t));
  EXPECT_THAT(scheduled, HasSubstr("Test scheduled"));
  EXPECT_THAT(scheduled, HasSubstr("starts Mon, Mar 2"));
  EXPECT_THAT(scheduled, Not(HasSubstr("PROGRESS"))) << scheduled;
  EXPECT_THAT(scheduled, Not(HasSubstr("Progress"))) << scheduled;

  t.phase = "finished";
  // While the guess is outstanding it is the one step left, so the reminder to rate each day must
  // be gone although the trial has ratings missing.
  t.awaiting_guess = true;
  std::string guess = Text(vaelaTrialProgressDoc(t));
  EXPECT_THAT(guess, HasSubstr("One step left"));
  EXPECT_THAT(guess, Not(HasSubstr("Rate each day")));
  t.awaiting_guess = false;
  // vaelaTestRows gives bare rows, so they are wrapped in an untitled section to pass through
  // Text(). A finished trial sets the ratings against the total, 2 of 10, where the running one
  // said just "rated 2".
  ui::Section rows{"", vaelaTestRows(t)};
  EXPECT_THAT(Text({rows}), HasSubstr("\u00b7 rated 2 of 10"));
}

TEST(VaelaTrialDocs, ReportNumbers) {
  vaela::Report r;
  r.verdict = "helped";
  r.reason = "friction was at least 15% lower";
  // Fractions appear as whole percentages: 0.834 becomes 83%. The reduction is shown as a change
  // in friction, so 0.2 turns into -20%.
  r.exposure = 0.834;
  r.reduction = 0.2;
  r.guess_correct = 6;
  r.guess_of = 9;
  r.on.friction_per_100_prompts = 8;
  // The first day is a real one with a rating. The second is a sham day that has no rating and is
  // void, which gives the dash and the "didn't count" note looked for below.
  r.days = std::vector<vaela::ReportDay>{
      {vaela::TrialDay{"2026-03-02", "on", 5, 3, 2, false, false}, {10, 1, 0, 0}},
      {vaela::TrialDay{"2026-03-03", "sham", std::nullopt, 3, 0, true, false}, {4, 0, 0, 0}},
  };
  const std::string text = Text(vaelaTrialReportDoc(r));
  EXPECT_THAT(text, HasSubstr("Helped"));
  EXPECT_THAT(text, HasSubstr("83%"));
  EXPECT_THAT(text, HasSubstr("-20%"));
  EXPECT_THAT(text, HasSubstr("6 of 9 right"));
  // Chance is half the guesses: 9 / 2 gives 4.5. With ten guesses further down it is 5, written
  // without a decimal.
  EXPECT_THAT(text, HasSubstr("\u00b7 4.5 is chance"));
  EXPECT_THAT(text, HasSubstr("Normal \u00b7 didn't count"));
  EXPECT_THAT(text, HasSubstr("\u2013")) << "a day without rating";
  EXPECT_THAT(text, HasSubstr("8.0"));
  // transcripts_from is still unset, and the note about the first kept day depends on it.
  EXPECT_THAT(text, Not(HasSubstr("Kept from")));

  r.guess_of = 10;
  r.transcripts_from = "2026-01-11";
  const std::string later = Text(vaelaTrialReportDoc(r));
  EXPECT_THAT(later, HasSubstr("\u00b7 5 is chance"));
  EXPECT_THAT(later, HasSubstr("Kept from Sun, Jan 11"));

  // Void days are faint throughout, real days' instruction in the accent colour.
  auto blocks = vaelaTrialReportDoc(r);
  // The table is found by position, so adding or moving a block before it in the report breaks
  // this lookup. The assertion ends the test before a null pointer could be used.
  const ui::Table* days = blocks[3].As<ui::Table>();
  ASSERT_NE(days, nullptr);
  ui::Painter colour(theme::Theme{}, true, theme::Profile::TrueColor);
  // The arguments after the painter are row, column and cell text. Row 1 is the void sham day and
  // row 0 the real one, in the order of r.days.
  EXPECT_EQ(days->cell(colour, 1, 0, "x"), colour.Faint("x"));
  EXPECT_EQ(days->cell(colour, 0, 1, " Real "), colour.Accent(" Real "));
  EXPECT_EQ(days->cell(colour, 0, 2, "10"), colour.Text("10"));
}

TEST(VaelaTrialDocs, PoolDocument) {
  // Apart from verdict and reason this result keeps its defaults, hence "0 of 0". The reason is
  // passed in lower case without a full stop, and the document must add the capital and the stop.
  vaela::PoolResult empty;
  empty.verdict = "not enough testers";
  empty.reasons = {"fewer than 10 testers finished with enough Claude Code prompts on both kinds of day"};
  const std::string none = Text(vaelaTrialPoolDoc(empty));
  EXPECT_THAT(none, HasSubstr("Not enough testers"));
  EXPECT_THAT(none, HasSubstr("0 of 0 testers counted"));
  EXPECT_THAT(none, HasSubstr("Fewer than 10 testers finished with enough Claude Code prompts on both kinds of day."));
  EXPECT_THAT(none, Not(HasSubstr("The rule")));

  vaela::PoolResult r;
  r.included = 10;
  // Ten default testers carry no guesses and no ratings, which leads to "Nobody guessed" and "Too
  // few rated days" below.
  r.testers.resize(10);
  r.fewer_friction = 7;
  r.friction_reduction = 0.2;
  r.friction_per_100_on = 8;
  r.friction_per_100_sham = 10;
  // Three decimals would turn 0.0004 into 0.000, so a value this small is shown as a bound. The
  // later 0.0123 is large enough to be printed as 0.012.
  r.randomization_p = 0.0004;
  r.axes = std::vector<std::string>{"hrv", "stress"};
  r.verdict = "not shown yet";
  const std::string text = Text(vaelaTrialPoolDoc(r));
  EXPECT_THAT(text, HasSubstr("Not shown yet"));
  EXPECT_THAT(text, HasSubstr("-20% on real days"));
  EXPECT_THAT(text, HasSubstr("8.0 vs 10.0 per 100 prompts"));
  EXPECT_THAT(text, HasSubstr("7 of 10 testers"));
  EXPECT_THAT(text, HasSubstr("Nobody guessed"));
  EXPECT_THAT(text, HasSubstr("Too few rated days"));
  EXPECT_THAT(text, HasSubstr("< 0.001"));
  EXPECT_THAT(text, HasSubstr("hrv, stress"));
  EXPECT_THAT(text, HasSubstr("\u201cNot shown yet\u201d is not \u201cdoesn't work\u201d"));
  r.randomization_p = 0.0123;
  EXPECT_THAT(Text(vaelaTrialPoolDoc(r)), HasSubstr("0.012"));
}

TEST(VaelaStatusDocs, EntriesAndRows) {
  // With this lookup "node" is the one program that can be found, so the results for bare names do
  // not depend on the machine running the test.
  proc::ScopedPrograms programs{[](std::string_view name) -> std::optional<std::string> {
                                 if (name == "node") return std::string("/usr/bin/node");
                                 return std::nullopt;
                               },
                               proc::RunProgram()};
  // An entry without a command is judged by the flag alone. With a command, the program's own path
  // gives "installed", another program that can be found gives "other", and one that cannot gives
  // "missing", even when its file name is tessarin.
  EXPECT_EQ(vaelaMCPEntryFor("", false, "/x/tessarin").state, "not installed");
  EXPECT_EQ(vaelaMCPEntryFor("", true, "/x/tessarin").state, "installed");
  EXPECT_EQ(vaelaMCPEntryFor("/x/tessarin", true, "/x/tessarin").state, "installed");
  auto other = vaelaMCPEntryFor("/bin/sh", true, "/x/tessarin");
  EXPECT_EQ(other.state, "other");
  EXPECT_EQ(other.command, "/bin/sh");
  EXPECT_EQ(vaelaMCPEntryFor("/nowhere/tessarin", true, "/x/tessarin").state, "missing");
  EXPECT_EQ(vaelaMCPEntryFor("node", true, "/x/tessarin").state, "other") << "a bare name is found on the PATH";
  EXPECT_EQ(vaelaMCPEntryFor("nonesuch", true, "/x/tessarin").state, "missing");

  EXPECT_EQ(vaelaModeTitle("deep_focus"), "Deep focus");
  EXPECT_EQ(vaelaModeTitle(""), "No current state");
  // An unknown mode is still shown, with its underscores turned into spaces but no capital added.
  EXPECT_EQ(vaelaModeTitle("very_tired"), "very tired");

  vaelaStatusInfo s;
  s.connect = "on";
  s.mode = "deep_focus";
  s.reason = "stale";
  s.guidance = {"Keep replies short.", "Ask before big changes."};
  // The three agents cover a hook without the server, the server without a hook, and neither. The
  // first needs its connection finished, the last has to be added.
  s.agents = {{"claude-code", true, {"not installed", ""}},
              {"cursor", false, {"installed", ""}},
              {"codex", false, {"not installed", ""}}};
  vaela::Trial t = Running();
  // A finished trial makes the status point to the report command.
  t.phase = "finished";
  s.test = t;
  const std::string text = Text(vaelaStatusDoc(s));
  EXPECT_THAT(text, HasSubstr("Connect with Vaela is on"));
  EXPECT_THAT(text, HasSubstr("Deep focus"));
  EXPECT_THAT(text, HasSubstr("\u00b7 no recent readings"));
  EXPECT_THAT(text, HasSubstr("Keep replies short."));
  EXPECT_THAT(text, HasSubstr("Ask before big changes."));
  EXPECT_THAT(text, HasSubstr("\u00b7 hook only, no MCP server"));
  EXPECT_THAT(text, HasSubstr("\u00b7 MCP server only, no hook"));
  EXPECT_THAT(text, HasSubstr("tessarin vaela connect --write"));
  EXPECT_THAT(text, HasSubstr("finish connecting Claude Code"));
  EXPECT_THAT(text, HasSubstr("add it to Codex"));
  EXPECT_THAT(text, HasSubstr("tessarin vaela trial report"));
  EXPECT_THAT(text, HasSubstr("see whether it helped"));

  const auto json = vaelaStatusJSON(s);
  EXPECT_EQ(lib::json::Dump(json["guidance"]), R"(["Keep replies short.","Ask before big changes."])");
  EXPECT_TRUE(json["test"]["results"].is_null());
}

}  // namespace
}  // namespace vaelacmd
