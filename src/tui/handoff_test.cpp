/*
 * Pins how a handoff behaves from the question to the card. The merge tests feed mergeHandoff
 * fixed outcomes and exits, the card test adds the outcome lookup and the follow-up through fake
 * functions, and the HandOver tests drive a Model through the question, the start and the exit
 * message. No child process is started: the tests check that a command was returned, not what it
 * does when run. The small builders below supply the shared record and results, so their strings
 * reappear in the expectations.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/model.h"
#include "tui/testutil.h"
#include "ui/blocks.h"

namespace tui {
namespace {

using testing::Key;
using testing::TestModel;

// The record shared by the tests. It has no Cmd and no After, so a test adds just the part it is
// about.
handoff telemetryHandoff() {
  handoff h;
  h.Prompt = "Turn on telemetry? It asks you first";
  h.Verb = "Continue";
  h.Title = "Turn on token telemetry";
  h.Hint = "Restart Claude Code to start sending.";
  return h;
}

// A note as the merge recognizes it: a body with no error text.
ActionResult noteOutcome(const std::string& note) {
  ActionResult r;
  r.OK = true;
  r.Body = note;
  return r;
}

// Fills every field the merge may copy from a failed child, with values that differ from
// statusBase so a mix-up shows.
ActionResult errorOutcome() {
  ActionResult r;
  r.Code = "KQ-AUTH-001";
  r.ErrText = "Not signed in";
  r.Body = "no credentials on this machine";
  r.Hint = "tessarin login";
  r.Goto = "login";
  return r;
}

// Stands for the follow-up's result. The document is optional because its presence decides where a
// note is placed.
ActionResult statusBase(bool with_doc) {
  ActionResult r;
  r.Title = "Turn on token telemetry";
  r.OK = true;
  r.Body = "telemetry is off";
  if (with_doc) r.Doc.Add(ui::Status{ui::Level::None, "telemetry", "off"});
  return r;
}

// Each row pairs a recorded outcome with an exit and lists the card fields expected from them. The
// rows cover note, error and no outcome on both sides of the exit.
TEST(HandoffMerge, TheTableOfOutcomeAndExit) {
  // A default lib::Error means no error, which mergeHandoff takes as a child that succeeded.
  const lib::Error ok;
  const lib::Error failed = lib::Err("exit status 1");
  struct tc {
    std::string name;
    std::optional<ActionResult> outcome;
    ActionResult base;
    lib::Error err;
    bool wantOK;
    std::string wantErr, wantCode, wantHint, wantGoto, wantBody;
  };
  // A base with its own hint shows that the record's hint is a fallback and not an override.
  ActionResult hinted = statusBase(false);
  hinted.Hint = "its own hint";
  const std::vector<tc> cases = {
      {"success, note, no document: the note goes above the body", noteOutcome("You said no, so nothing changed."),
       statusBase(false), ok, true, "", "", "", "", "You said no, so nothing changed.\n\ntelemetry is off"},
      {"success, no outcome: the record's hint", std::nullopt, statusBase(false), ok, true, "", "",
       "Restart Claude Code to start sending.", "", "telemetry is off"},
      {"success, the base's own hint stays", std::nullopt, hinted, ok, true, "", "", "its own hint", "",
       "telemetry is off"},
      {"success, a recorded error is ignored", errorOutcome(), statusBase(false), ok, true, "", "",
       "Restart Claude Code to start sending.", "", "telemetry is off"},
      {"failure with an error outcome", errorOutcome(), statusBase(false), failed, false, "Not signed in",
       "KQ-AUTH-001", "tessarin login", "login", "no credentials on this machine"},
      {"failure, an outcome without a body keeps the base body",
       [] {
         // Same error with the body removed: the code, hint and target still come from the
         // outcome, but the body must fall back to the base's.
         ActionResult r = errorOutcome();
         r.Body.clear();
         return std::optional<ActionResult>(r);
       }(),
       statusBase(false), failed, false, "Not signed in", "KQ-AUTH-001", "tessarin login", "login",
       "telemetry is off"},
      {"failure, no outcome", std::nullopt, statusBase(false), failed, false,
       "It stopped before it finished: exit status 1", "", "", "", "telemetry is off"},
      {"failure, a note is ignored", noteOutcome("You said no, so nothing changed."), statusBase(false), failed, false,
       "It stopped before it finished: exit status 1", "", "", "", "telemetry is off"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    ActionResult r = mergeHandoff(telemetryHandoff(), c.outcome, c.base, c.err);
    EXPECT_EQ(r.OK, c.wantOK);
    EXPECT_EQ(r.ErrText, c.wantErr);
    EXPECT_EQ(r.Code, c.wantCode);
    EXPECT_EQ(r.Hint, c.wantHint);
    EXPECT_EQ(r.Goto, c.wantGoto);
    EXPECT_EQ(r.Body, c.wantBody);
    // The title comes from the base in every row; the merge does not touch it.
    EXPECT_EQ(r.Title, "Turn on token telemetry");
  }
}

// With a document the note becomes a new first block, giving two blocks from one. Without a
// document it is joined to the body text.
TEST(HandoffMerge, ANoteGoesAboveTheDocumentOrMakesTheBody) {
  ActionResult r = mergeHandoff(telemetryHandoff(), noteOutcome("You said no, so nothing changed."), statusBase(true),
                                lib::Error{});
  ASSERT_EQ(r.Doc.blocks.size(), 2u);
  const ui::Painter plain;
  // Renders the first block alone, so the text is known to come from the inserted note and not
  // from the status block after it.
  const std::string first = ui::Doc{r.Doc.blocks[0]}.Render(plain, 80);
  EXPECT_NE(first.find("Nothing changed"), std::string::npos) << first;
  EXPECT_NE(first.find("You said no, so nothing changed."), std::string::npos) << first;
  EXPECT_EQ(r.Body, "telemetry is off") << "with a document the body is left alone";

  ActionResult empty;
  empty.OK = true;
  r = mergeHandoff(telemetryHandoff(), noteOutcome("You said no."), empty, lib::Error{});
  // The blank line that separates note and body is added even when the base body is empty, so the
  // result ends in two line breaks.
  EXPECT_EQ(r.Body, "You said no.\n\n");
  EXPECT_TRUE(r.OK);
}

// The exit has to be a failure here, because that is the path on which ErrText is copied from the
// outcome.
TEST(HandoffMerge, ControlBytesOfTheOutcomeNeverReachTheCard) {
  ActionResult bad = errorOutcome();
  // Puts a colour sequence and a bell inside the error text, and an operating system command
  // sequence inside the second body line.
  bad.ErrText = "Not \x1b[31msigned\x07 in";
  bad.Body = "line one\nline\x1b]52;c;eA==\x07 two";
  ActionResult r = mergeHandoff(telemetryHandoff(), bad, statusBase(false), lib::Err("exit status 1"));
  EXPECT_EQ(r.ErrText.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.ErrText.find('\x07'), std::string::npos);
  EXPECT_EQ(r.Body.find('\x1b'), std::string::npos);
  EXPECT_NE(r.Body.find("line one\n"), std::string::npos) << "line breaks stay";
}

// Runs handoffCard with the outcome lookup, the follow-up and the command line switched on and
// off. The last row has a lookup but no argv, so the expected call count is 0 and the body is the
// follow-up's alone.
TEST(HandoffCard, OutcomeAndFollowUpAreReadAfterTheChild) {
  struct tc {
    bool haveOutcome, haveAfter, haveArgv;
    int wantOutcomeCalls;
    std::string wantBody;
  };
  for (const auto& c : std::vector<tc>{{true, true, true, 1, "You said no.\n\nstatus"},
                                       {true, false, true, 1, "You said no.\n\n"},
                                       {false, true, true, 0, "status"},
                                       {true, true, false, 0, "status"}}) {
    Deps d;
    int calls = 0;
    std::vector<std::string> seenArgv;
    if (c.haveOutcome)
      d.HandoffOutcome = [&](const PreparedChild& child) -> std::optional<ActionResult> {
        ++calls;
        // Keeps the command line the lookup received, to compare it with the one in the message.
        seenArgv = child.argv;
        return noteOutcome("You said no.");
      };
    // The error is left at its default, so the cases take the success path and a note lands in the
    // body.
    handoffExitedMsg msg;
    msg.h = telemetryHandoff();
    if (c.haveAfter)
      msg.h.After = [](Ctx) {
        ActionResult r;
        // Differs from the record's title on purpose: handoffCard must replace it.
        r.Title = "Token telemetry";
        r.OK = true;
        r.Body = "status";
        return r;
      };
    if (c.haveArgv) msg.cmd.argv = {"/usr/bin/tessarin", "velmora", "telemetry", "on"};
    msg.back = kSectionHub;
    ActionResult r = handoffCard(d, msg);
    EXPECT_EQ(calls, c.wantOutcomeCalls);
    if (calls) {
      EXPECT_EQ(seenArgv, msg.cmd.argv);
    }
    EXPECT_EQ(r.Title, "Turn on token telemetry") << "the record's title, not the follow-up's";
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Body, c.wantBody);
  }
  // No follow-up and a child that succeeded: only the title and the record's hint.
  handoffExitedMsg bare;
  // With empty Deps and no follow-up, both optional functions are unset and must not be called.
  bare.h = telemetryHandoff();
  ActionResult r = handoffCard(Deps{}, bare);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Hint, "Restart Claude Code to start sending.");
}

// Covers both ways to have no child: no builder at all, and a builder that returns an error. In
// both the action view opens at once with the record's title.
TEST(HandOver, WithoutAChildTheCardSaysWhyAndNothingRuns) {
  for (bool haveCmd : {false, true}) {
    Model m = TestModel();
    m.nav.view = kSectionHub;
    handoff h = telemetryHandoff();
    // Counts builder calls, so the second pass proves the builder was tried once and its error was
    // what stopped the handoff.
    int built = 0;
    if (haveCmd)
      h.Cmd = [&built]() -> lib::Result<PreparedChild> {
        ++built;
        return std::unexpected(lib::Err("cannot find the tessarin executable"));
      };
    Cmd c = handOver(m, h, kSectionHub);
    // A command is still returned although no child runs: it is the job that delivers the
    // ready-made card.
    EXPECT_TRUE(static_cast<bool>(c));
    EXPECT_EQ(built, haveCmd ? 1 : 0);
    EXPECT_EQ(m.nav.view, kAction);
    EXPECT_EQ(m.act.actionTitle, "Turn on token telemetry");
    EXPECT_EQ(m.act.actionBack, kSectionHub);
  }
}

// Checks the two halves separately. handOver leaves the view alone, and the action view opens when
// the exit message arrives.
TEST(HandOver, AChildLeavesTheScreenAsItIsUntilItEnds) {
  Model m = TestModel();
  m.nav.view = kSectionHub;
  m.hubs.hubID = "telemetryhub";
  handoff h = telemetryHandoff();
  h.Cmd = []() -> lib::Result<PreparedChild> {
    PreparedChild c;
    c.argv = {"/bin/true"};
    return c;
  };
  Cmd c = handOver(m, h, kSectionHub);
  EXPECT_TRUE(static_cast<bool>(c));
  EXPECT_EQ(m.nav.view, kSectionHub);
  EXPECT_FALSE(m.act.actionBusy);

  // Built by hand because the returned command is not run; it takes the place of the message the
  // Exec callback would send.
  handoffExitedMsg done;
  done.h = h;
  done.cmd.argv = {"/bin/true"};
  done.back = kSectionHub;
  testing::Step(m, done);
  EXPECT_EQ(m.nav.view, kAction);
  // The card opens busy, since handoffExited has started its job and the result has not come back
  // yet.
  EXPECT_TRUE(m.act.actionBusy);
  EXPECT_EQ(m.act.actionTitle, "Turn on token telemetry");
  EXPECT_EQ(m.act.actionBack, kSectionHub);
}

// Counting builder calls tells whether the callback ran: 0 after "n", 1 after "y".
TEST(HandOver, TheQuestionHandsOverOnlyOnYes) {
  Model m = TestModel();
  m.nav.view = kSectionHub;
  int built = 0;
  handoff h = telemetryHandoff();
  h.Cmd = [&built]() -> lib::Result<PreparedChild> {
    ++built;
    PreparedChild c;
    c.argv = {"/bin/true"};
    return c;
  };
  confirmHandoff(m, h);
  ASSERT_TRUE(m.ix.confirm.has_value());
  EXPECT_EQ(m.ix.confirm->prompt, "Turn on telemetry? It asks you first");
  EXPECT_EQ(m.ix.confirm->verb, "Continue");
  EXPECT_EQ(m.ix.confirm->keep, "Not now");
  Key(m, "n");
  EXPECT_EQ(built, 0);
  // The question is put again because the first one was already answered with "n".
  confirmHandoff(m, h);
  Key(m, "y");
  EXPECT_EQ(built, 1);
  // Agreeing starts the child but does not leave the hub; that waits for the child's exit.
  EXPECT_EQ(m.nav.view, kSectionHub);
}

}  // namespace
}  // namespace tui
