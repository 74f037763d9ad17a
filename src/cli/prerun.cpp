#include "cli/prerun.h"

#include <unistd.h>

#include <functional>

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "cli/events.h"
#include "cli/options.h"
#include "lib/text.h"
#include "theme/apply.h"
#include "ui/global.h"

namespace cli {

namespace {

std::function<void()>& StopHook() {
  static std::function<void()> hook;
  return hook;
}

// The coded error of a theme that cannot be applied.
lib::Error ThemeError(const lib::Error& err) {
  auto d = theme::DescribeError(err);
  if (!d) return err;
  CLIError e = NewUserError(d->code, d->title).WithDetail(d->detail).WithHint(d->hint).WithCause(err);
  e.DidYouMean = d->did_you_mean;
  e.ValidValues = d->valid;
  if (d->usage) e.Class = ErrorClass::Usage;
  return e;
}

}  // namespace

bool legacyReceiverFormat(lib::cmd::Command& c) {
  if (c.CommandPath() != "tessarin receiver" || Opts().format != "ndjson") return false;
  if (lib::cmd::Flag* f = c.LocalFlagsOwn().Lookup("output-format"); f && !f->changed) (void)f->set("ndjson");
  Opts().format = "text";
  return true;
}

lib::Error preRun(lib::cmd::Command& c, const lib::cmd::Args&) {
  RootOptions& o = Opts();
  lib::Writer& out = c.OutOrStdout();
  lib::Writer& err = c.ErrOrStderr();

  lib::cmd::FlagSet flags = c.Flags();
  if (lib::Error e = resolveFormat(flags)) return e;
  bool mapped = legacyReceiverFormat(c);
  if (agentenv::Detect().on) o.no_color = true;

  theme::ApplyInputs in;
  in.flag = o.theme;
  in.no_color = o.no_color;
  in.json_output = o.format == "json";
  in.stdout_is_terminal = ui::TestSeams().is_tty(STDOUT_FILENO);
  lib::Error theme_err = theme::ApplyTheme(in);

  ui::SetCurrent(std::make_unique<ui::UI>(out, err, o.no_color, o.quiet, o.verbose));
  ui::UI& u = *ui::Current();
  ui::installLogBridge(u);

  auto enforcement = c.annotations.find("enforcement");
  if (theme_err && !(enforcement != c.annotations.end() && enforcement->second == "true")) return ThemeError(theme_err);
  if (mapped) u.Notify("note: --format ndjson on receiver is deprecated; use --output-format ndjson");
  if (o.format != "text" && o.format != "json" && o.format != "ndjson") {
    return UsageError("invalid --format " + lib::Quote(o.format) + " (expected: text|json|ndjson)");
  }
  if (lib::Error e = setupEvents(c, out)) return e;
  c.SetOut(&out);
  c.SetErr(&err);
  StopHook() = [] {};
  return {};
}

void postRun(lib::cmd::Command&, const lib::cmd::Args&) { stopProfiling(); }

void stopProfiling() {
  if (!StopHook()) return;
  auto hook = std::move(StopHook());
  StopHook() = nullptr;
  hook();
}

}  // namespace cli
