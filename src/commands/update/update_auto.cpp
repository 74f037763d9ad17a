// tessarin update auto [on|off|status]: the automatic-update switch in the user settings,
// and why the program would or would not install a release on its own.
#include "commands/update/update_auto.h"

#include <time.h>

#include <fmt/format.h>

#include "cli/errors.h"
#include "config/config.h"
#include "config/paths.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "lockfile/lockfile.h"
#include "ui/blocks.h"
#include "ui/global.h"
#include "ui/writer.h"
#include "update/auto.h"
#include "update/policy.h"
#include "update/state.h"

namespace updatecmd {
using namespace cli;
namespace {

// Printed also in quiet mode: the status is what the user asked for.
void RenderAlways(const ui::Doc& doc) {
  // Without a UI the document still goes to standard output, drawn with the plain ASCII profile
  // and width 0, so the status does not depend on the UI having been set up.
  ui::UI* u = ui::Current();
  if (!u) {
    ui::Painter plain;
    plain.profile = theme::Profile::Ascii;
    (void)lib::Stdout().Write(doc.Render(plain, 0) + "\n");
    return;
  }
  u->RenderAlways(doc.Render(u->painter(), u->width()));
}

bool Quiet() {
  ui::UI* u = ui::Current();
  return u && u->Quiet();
}

lib::Error runSwitch(bool on) {
  // On is passed as "no value" rather than as true, because automatic updates are on by default;
  // only off needs an explicit false.
  auto saved = config::SaveUserUpdateAuto(on ? std::nullopt : std::optional<bool>(false));
  if (saved.error) {
    return NewTransientError("KQ-UPD-CONFIG", "Couldn't save the setting.").WithDetail(saved.error.Message()).WithCause(saved.error);
  }
  // Quiet mode is looked at only after the save, so it hides the confirmation but the setting
  // still changes.
  if (Quiet()) return {};
  // Only the exact value "1" counts as set here; an unset variable and any other text give no
  // warning.
  RenderAlways(AutoSwitchDoc(on, saved.path, config::EnvLookup()("TESSARIN_NO_AUTO_UPDATE").value_or("") == "1"));
  return {};
}

// Gathers the facts through update::Ops and the environment and leaves the judging to
// AutoStatusDoc, which works from the struct alone. That split lets the tests build any situation
// without touching the machine.
lib::Error printAutoStatus() {
  update::AutoOps& ops = update::Ops();
  AutoStatusFacts f;
  f.enabled = update::AutoUpdateEnabled();
  f.state = update::LoadAutoState(update::AutoStatePath());
  f.method = ops.install_method();
  auto exe = ops.exec_path();
  // The && stops at an unknown executable path, so the pointer is not followed and the directory
  // counts as not writable.
  f.writable = exe && ops.dir_writable(*exe);
  // Any non-empty value of CI counts, even "false" or "0".
  f.ci = !config::EnvLookup()("CI").value_or("").empty();
  f.can_verify = ops.has_pinned_key();
  f.now = ops.now();
  f.current = ops.version();
  f.minimum = ops.org_minimum();
  RenderAlways(AutoStatusDoc(f));
  return {};
}

lib::Error runUpdateAuto(lib::cmd::Command&, const lib::cmd::Args& args) {
  // No argument means status. Looking at args[0] alone is enough because the command accepts at
  // most one argument.
  std::string what = args.empty() ? "status" : args[0];
  if (what == "status") return printAutoStatus();
  if (what == "on" || what == "off") return runSwitch(what == "on");
  return NewUserError("KQ-UPD-AUTO-ARG", fmt::format("Unknown argument {}.", lib::Quote(what))).WithHint("use on, off or status");
}

}  // namespace

// Uses the process's time zone. If the time cannot be converted, or the text comes out empty or
// too long for the buffer (strftime returns 0 for these), the RFC 3339 form is returned, so the
// caller gets a readable time either way.
std::string RFC1123Local(const lib::Time& t) {
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return lib::FormatRFC3339(t);
  char buf[96];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return n == 0 ? lib::FormatRFC3339(t) : std::string(buf, n);
}

ui::Doc AutoSwitchDoc(bool on, const std::string& settings_path, bool env_off) {
  ui::Doc doc{ui::Outcome{.level = ui::Level::OK,
                          .state = on ? "Automatic updates on" : "Automatic updates off",
                          .detail = config::tildePath(settings_path)}};
  // The variable matters only when switching on: the saved setting would then say on while this
  // environment still keeps updates off. Switching off agrees with the variable, so there is
  // nothing to warn about.
  if (on && env_off) {
    doc.Add(ui::Outcome{.level = ui::Level::Warn,
                        .state = "TESSARIN_NO_AUTO_UPDATE=1 is set",
                        .detail = "it still turns automatic updates off in this environment"});
  }
  return doc;
}

// Turns the facts into a status line and a table. The yes-or-no on installing comes from
// update::Decide, so the status is based on that function's reason rather than on a second copy of
// its rules.
ui::Doc AutoStatusDoc(const AutoStatusFacts& f) {
  update::DecideInput in;
  in.Current = f.current;
  in.Enabled = f.enabled.on;
  in.CI = f.ci;
  in.Managed = f.method.managed;
  in.CanVerify = f.can_verify;
  in.Writable = f.writable;
  in.State = f.state;
  in.Now = f.now;
  update::Decision d = update::Decide(in);

  ui::Doc doc{ui::Status{.level = f.enabled.on ? ui::Level::OK : ui::Level::None,
                         .state = f.enabled.on ? "Automatic updates on" : "Automatic updates off",
                         .detail = f.enabled.reason}};
  ui::Section s;
  s.rows.push_back({.label = "Installed with", .value = f.method.method});
  // Rows without data are left out instead of being shown empty; the same holds for the last
  // check, the latest release and the last problem below.
  if (!f.minimum.empty()) {
    ui::Row r{.label = "Organization minimum", .value = f.minimum};
    // With 1.2.3 running, a minimum of 1.3.0 gets the note and the warning mark, while 1.2.0 is
    // listed plainly.
    if (update::BelowMinimum(f.current, f.minimum)) {
      r.value += " (you are below it)";
      r.mark = ui::Level::Warn;
      r.has_mark = true;
    }
    s.rows.push_back(r);
  }
  if (!f.state.LastCheck.IsZero()) s.rows.push_back({.label = "Last check", .value = RFC1123Local(f.state.LastCheck)});
  if (!f.state.LatestVerified.empty()) {
    s.rows.push_back({.label = "Latest release",
                      .value = f.state.LatestVerified + ", published " + RFC1123Local(f.state.LatestPublishedAt)});
  }
  if (!f.state.LastError.empty()) {
    s.rows.push_back({.label = "Last problem", .value = f.state.LastError, .mark = ui::Level::Warn, .has_mark = true});
  }
  // Decide's kNoVerifiedRelease is read as "yes": it says only that no release is at hand, not
  // that something such as CI or a package manager stands in the way. Every other reason is
  // printed after "no: ", so its wording is seen by the user.
  s.rows.push_back({.label = "Installs on its own",
                    .value = d.reason == update::kNoVerifiedRelease ? "yes, minor and patch releases" : "no: " + d.reason});
  doc.Add(s);
  return doc;
}

std::unique_ptr<lib::cmd::Command> newUpdateAutoCmd() {
  auto c = std::make_unique<lib::cmd::Command>("auto [on|off|status]", "Turn automatic updates on or off, or show their status");
  c->long_help =
      "Automatic updates are on by default: once a day the CLI checks for a new release in the\n"
      "background and installs it when it is a minor or patch release signed with a key built\n"
      "into this CLI and nothing else manages the binary. A new major version, a pre-release,\n"
      "a binary managed by Homebrew, apt, scoop, nix, mise, asdf or aqua, or one in a\n"
      "directory you cannot write, only gets a notice.\n\n"
      "tessarin update auto off turns it off (update.auto in ~/.tessarin/config.yaml);\n"
      "TESSARIN_NO_AUTO_UPDATE=1 turns it off for one environment, and CI always is.\n"
      "tessarin update --rollback restores the previous binary.";
  c->example = "  tessarin update auto status\n  tessarin update auto off\n  tessarin update auto on";
  // runUpdateAuto relies on this limit, since it ignores anything after the first argument.
  c->args = lib::cmd::MaximumNArgs(1);
  c->valid_args = {"on", "off", "status"};
  c->run = runUpdateAuto;
  return c;
}

}  // namespace updatecmd
