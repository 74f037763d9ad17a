// Handing the terminal to a child command: the steps that talk to the user themselves
// (a consent question, an agent pick) run as the program's own executable in the
// foreground, and one card afterwards tells how it went.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tui/model.h"
#include "ui/blocks.h"
#include "ui/redact.h"

namespace tui {

namespace {

// Wraps a result that is already known as a job, so a handoff that cannot start reaches the user
// through the same startActionBack card as one that ran.
Job handoffFixedJob(ActionResult r) {
  return Job([r] { return Msg(actionDoneMsg{r, 0}); });
}

// What the child left comes from another process: no control bytes reach the screen.
ActionResult printableOutcome(ActionResult r) {
  // The five fields cleaned here are the ones mergeHandoff copies onto the card. Hint and Body go
  // through the line-keeping variant because they may span several lines.
  r.ErrText = ui::Printable(r.ErrText);
  r.Code = ui::Printable(r.Code);
  r.Hint = ui::PrintableLines(r.Hint);
  r.Goto = ui::Printable(r.Goto);
  r.Body = ui::PrintableLines(r.Body);
  return r;
}

}  // namespace

void confirmHandoff(Model& m, const handoff& h) {
  // The return section is settled when the question is asked and travels inside the callback, so
  // it does not depend on the model the answer arrives with.
  const int back = sectionBack(m);
  m.ix.confirm = inlineConfirm{h.Prompt, h.Verb, "Not now",
                               std::make_shared<ModelStep>([h, back](Model x) -> std::pair<Model, Cmd> {
                                 // handOver must finish with x before x is moved into the pair.
                                 // Braced initializers evaluate left to right, so calling it
                                 // inside the return would hand it a moved-from model.
                                 Cmd c = handOver(x, h, back);
                                 return {std::move(x), std::move(c)};
                               })};
}

// Builds the child and returns the command that runs it. With no builder, or a builder that fails,
// the reason becomes the card's error text and nothing is executed.
Cmd handOver(Model& m, const handoff& h, int back) {
  if (!h.Cmd) {
    ActionResult r;
    r.Title = "Action";
    r.ErrText = "action is not available";
    return startActionBack(m, h.Title, back, handoffFixedJob(std::move(r)));
  }
  lib::Result<PreparedChild> child = h.Cmd();
  if (!child) {
    ActionResult r;
    r.Title = h.Title;
    r.ErrText = child.error().Message();
    return startActionBack(m, h.Title, back, handoffFixedJob(std::move(r)));
  }
  PreparedChild spec = std::move(*child);
  // The callback outlives this call, so it holds its own copies of h, spec and back. handoffExited
  // needs them to find the outcome, title the card and return to the right section.
  return termui::Exec(spec, [h, spec, back](lib::Error err) {
    return Msg(handoffExitedMsg{h, spec, std::move(err), back});
  });
}

Cmd handoffExited(Model& m, const handoffExitedMsg& msg) {
  // The job holds its own shared pointer, which keeps the Deps alive until handoffCard has used
  // them. The outcome is read when the job runs, not here.
  std::shared_ptr<const Deps> deps = m.look.deps;
  Job j([deps, msg] { return Msg(actionDoneMsg{handoffCard(*deps, msg), 0}); });
  return startActionBack(m, msg.h.Title, msg.back, std::move(j));
}

ActionResult handoffCard(const Deps& d, const handoffExitedMsg& msg) {
  std::optional<ActionResult> outcome;
  // The outcome is looked up by the child's command, so an empty argv skips the lookup and the
  // merge sees no outcome.
  if (d.HandoffOutcome && !msg.cmd.argv.empty()) outcome = d.HandoffOutcome(msg.cmd);
  ActionResult base;
  if (msg.h.After) {
    // A default stop_token has no stop state, so the follow-up is never asked to stop through it.
    base = msg.h.After(std::stop_token{});
  } else {
    base.OK = true;
  }
  base.Title = msg.h.Title;
  return mergeHandoff(msg.h, outcome, std::move(base), msg.err);
}

// Lays what the child recorded over the follow-up's result. The exit decides first: after a
// success a recorded error is ignored, after a failure a recorded note is.
ActionResult mergeHandoff(const handoff& h, const std::optional<ActionResult>& outcome, ActionResult base,
                          const lib::Error& run_err) {
  std::optional<ActionResult> out;
  if (outcome) out = printableOutcome(*outcome);
  if (!run_err) {
    // A body without an error text is a note. It goes first, as a block when the base has a
    // document and otherwise as text above the base body.
    if (out && out->ErrText.empty() && !out->Body.empty()) {
      if (!base.Doc.blocks.empty()) {
        base.Doc.blocks.insert(base.Doc.blocks.begin(), ui::Block(ui::Outcome{ui::Level::Info, "Nothing changed",
                                                                              out->Body}));
      } else {
        base.Body = out->Body + "\n\n" + base.Body;
      }
      return base;
    }
    // The record's hint fills a gap; a hint the follow-up set itself is kept.
    if (base.Hint.empty()) base.Hint = h.Hint;
    return base;
  }
  base.OK = false;
  if (out && !out->ErrText.empty()) {
    base.ErrText = out->ErrText;
    base.Code = out->Code;
    base.Hint = out->Hint;
    base.Goto = out->Goto;
    // An error outcome without a body leaves the follow-up's body standing.
    if (!out->Body.empty()) base.Body = out->Body;
    return base;
  }
  base.ErrText = "It stopped before it finished: " + run_err.Message();
  return base;
}

}  // namespace tui
