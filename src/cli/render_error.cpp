/*
 * Turns a failed run's error into output: plain text when there is no UI, an event, a JSON
 * envelope or a painted block. renderError picks the form and converts a platform error into a
 * CLIError, so both kinds are drawn by renderCLIError. failWithStatus serves commands that have a
 * status to show even when they fail: it prints one merged object and hands back a silent error,
 * which the root does not render again.
 */
#include "cli/render_error.h"

#include "cli/errors.h"
#include "cli/events.h"
#include "cli/options.h"
#include "lib/text.h"
#include "ui/blocks.h"
#include "ui/chrome.h"
#include "ui/global.h"
#include "ui/redact.h"

namespace cli {

namespace {

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

void SetTry(ui::Error& block, const std::string& hint) {
  ui::TrySplitResult split = ui::TrySplit(hint);
  block.try_ = std::move(split.tries);
  block.notes = std::move(split.prose);
}

std::string Draw(ui::UI& u, const ui::Error& block) { return Join(block.Lines(u.errPainter(), u.errWidth())); }

}  // namespace

std::string renderCLIError(ui::UI& u, const CLIError& e) {
  ui::Error block;
  // A title may hold an identifier or a message from outside (a registry's own text).
  block.title = ui::PrintableLines(withDidYouMean(e.Title, e.DidYouMean));
  block.code = e.Code;
  std::string human = ui::HumanDetail(e.Detail);
  block.detail = human;
  SetTry(block, e.Hint);
  std::string out = Draw(u, block);
  if (u.Verbose()) {
    ui::Painter p = u.errPainter();
    // Both quote what a server or a file said: scrubbed, and no control characters.
    if (e.cause) out += "\n\n" + p.Muted("caused by: " + ui::PrintableLines(ui::SafeErr(e.cause)));
    // Shown only when HumanDetail changed the text, so an unchanged detail does not appear twice.
    if (human != e.Detail) out += "\n" + p.Muted("raw: " + ui::PrintableLines(ui::ScrubSecrets(e.Detail)));
  }
  return out;
}

void renderError(ui::UI* u, const lib::Error& err) {
  if (!u) {
    (void)lib::Stdout().Write(err.Message() + "\n");
    return;
  }
  const std::string& format = Opts().format;
  // An emitter wins over the format: a streaming command under `json` has one too, and its run
  // ends with an event instead of an envelope.
  if (EventEmitter* em = Emitter()) {
    em->Error(err);
    return;
  }
  if (format == "json") {
    // A document is already out, and a second one would break a reader that expects a single
    // value.
    if (u->JSONEmitted()) return;
    (void)u->PrintJSON(errorEnvelope(err));
    return;
  }
  if (format == "ndjson") {
    SetEmitter(std::make_unique<EventEmitter>(u->Out(), "tessarin"));
    Emitter()->Error(err);
    return;
  }
  std::string text;
  if (auto c = err.As<CLIError>()) {
    text = renderCLIError(*u, *c);
  } else if (auto a = err.As<APIError>()) {
    CLIError c = NewUserError(a->Code, platformText(a->Title))
                     .WithHint(platformText(a->Hint))
                     .WithDetail(platformText(a->Detail))
                     .WithCause(a->cause);
    // Set by hand from the platform error's class, over whatever NewUserError gave it.
    c.Class = apiErrorClass(a->Class);
    text = renderCLIError(*u, c);
  } else if (auto us = err.As<UsageError>()) {
    ui::Error block;
    block.title = withDidYouMean(us->Msg, us->DidYouMean);
    if (!us->ValidValues.empty()) {
      std::string list;
      // Values a, b and c give "One of: a, b, c"; index 0 gets no separator.
      for (size_t i = 0; i < us->ValidValues.size(); ++i) list += (i ? ", " : "") + us->ValidValues[i];
      block.detail = "One of: " + list;
    }
    // A hint that ends by pointing at --help is left out, because the root prints its own usage
    // pointer after a usage error.
    if (!us->Hint.ends_with(" --help")) SetTry(block, us->Hint);
    text = Draw(*u, block);
  } else {
    // An uncoded failure may quote outside text; its line breaks stay, escapes go.
    ui::Error block;
    block.title = ui::PrintableLines(err.Message());
    text = Draw(*u, block);
  }
  (void)u->Err().Write(text + "\n");
}

lib::json::Value statusWithError(const lib::json::Value& status, const lib::Error& err) {
  // A map: written with its keys in ascending order.
  lib::json::Map out;
  if (auto fields = bodyFields(status)) {
    for (auto& [k, v] : *fields) out[k] = v;
  }
  lib::json::Value env = errorEnvelope(err);
  // Runs after the status fields are copied, so the envelope wins on a shared key: a status
  // {"a":1,"b":2} and an envelope {"b":3} give {"a":1,"b":3}.
  for (auto it = env.begin(); it != env.end(); ++it) out[it.key()] = it.value();
  return lib::json::FromMap(std::move(out));
}

lib::Error failWithStatus(const lib::json::Value& status, const lib::Error& err) {
  if (Opts().format != "json") return err;
  ui::UI* u = ui::Current();
  if (!u) return err;
  // If printing fails, that failure is returned in place of err and is not made silent here.
  if (lib::Error e = u->PrintJSON(statusWithError(status, err))) return e;
  return SilentWith(err);
}

}  // namespace cli
