// tessarin update: check for, apply and roll back releases of the program itself.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "buildinfo/buildinfo.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "cli/render_error.h"
#include "commands/update/door.h"
#include "commands/update/update_auto.h"
#include "config/config.h"
#include "config/paths.h"
#include "guard/human.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/signals.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"
#include "proc/proc.h"
#include "ui/blocks.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "ui/writer.h"
#include "update/apply.h"
#include "update/auto.h"
#include "update/install_method.h"
#include "update/manifest.h"
#include "update/state.h"

// posix_spawn takes the environment explicitly; this hands the child the one this process has.
extern char** environ;

namespace updatecmd {
using namespace cli;
namespace {

// One field for each flag of the command. The last three belong to runs the program starts itself,
// and their flags are hidden from the help.
struct UpdateFlags {
  bool check = false, apply = false, yes = false, rollback = false, force = false;
  bool post_update_confirm = false, auto_run = false, refresh_cache = false;
};
// Filled in by flag parsing, through the pointers newUpdateCmd registers, and read directly by
// runUpdate and runApply. Its values mean something only once parsing is done.
UpdateFlags g_update;

constexpr const char* kUpdateChannel = "latest";

std::string Current() { return buildinfo::Get().version; }
std::string ManifestURL() { return config::UpdateManifestURL(kUpdateChannel); }
bool UpdateJSONOutput() { return Opts().format == "json"; }

// Unlike the status of `update auto`, this respects quiet mode. Without a UI there is no quiet
// setting to ask, so the document is printed as plain ASCII.
void RenderDoc(const ui::Doc& doc) {
  ui::UI* u = ui::Current();
  if (!u) {
    ui::Painter plain;
    plain.profile = theme::Profile::Ascii;
    (void)lib::Stdout().Write(doc.Render(plain, 0) + "\n");
    return;
  }
  if (!u->Quiet()) u->RenderAlways(doc.Render(u->painter(), u->width()));
}

lib::Result<std::string> ResolveExecPath() { return update::ResolveExecPath(); }

// An unknown path gives a default InstallMethod instead of an error, so a check can still report
// on versions. runApply does not use this, because it cannot go on without the path.
update::InstallMethod InstallMethodOfSelf() {
  auto exe = ResolveExecPath();
  if (!exe) return {};
  return update::DetectInstallMethod(*exe, "linux");
}

// The flag is the name of the option to repeat, without dashes: "check" gives the hint "try
// tessarin update --check again". The address and the error go through ui::SafeURL and ui::SafeErr
// before they are shown, while the original error is kept as the cause.
CLIError ManifestUnreachable(const std::string& url, const lib::Error& err, const char* flag) {
  return NewTransientError("KQ-NET-002", "Couldn't reach the release manifest.")
      .WithDetail(fmt::format("Release manifest: {}\n{}", ui::SafeURL(url), ui::SafeErr(err)))
      .WithHint(fmt::format("check your network and try tessarin update --{} again", flag))
      .WithCause(err);
}

// Fetches the manifest, compares versions and reports, without changing the installed program. The
// answer is given twice, in the output and in the returned error, which sets the exit status. The
// cache is rewritten on success and cleared on failure, so it does not keep an older answer after
// a failed check.
lib::Error runUpdateCheck(std::stop_token stop) {
  std::string url = ManifestURL();
  std::string cache = update::CachePath();
  auto m = update::Fetch(stop, url);
  if (!m) {
    (void)update::ClearCache(cache);
    // Holds what is known without a manifest, so that a failed check can still say which version
    // and channel it was about.
    lib::json::Value status = lib::json::Value::object();
    status["current"] = Current();
    status["channel"] = kUpdateChannel;
    status["manifest_url"] = url;
    return failWithStatus(status, ManifestUnreachable(url, m.error(), "check"));
  }
  // CompareVersions is true when the manifest offers something to move to, so its negation means
  // up to date. runApply uses the same test, which keeps the check and the update in agreement.
  bool up_to_date = !update::CompareVersions(Current(), m->Version);
  update::InstallMethod method = InstallMethodOfSelf();
  (void)update::WriteCache(cache, url, *m);
  if (UpdateJSONOutput()) {
    lib::json::Value v = lib::json::Value::object();
    v["current"] = Current();
    // Optional keys are left out when there is nothing to say, and "managed" appears only as true.
    // Readers of the object have to treat a missing key as empty or false.
    if (!m->Version.empty()) v["latest"] = m->Version;
    v["up_to_date"] = up_to_date;
    v["channel"] = kUpdateChannel;
    if (method.managed && !method.upgrade_command.empty()) v["upgrade_command"] = method.upgrade_command;
    if (!method.method.empty()) v["install_method"] = method.method;
    if (method.managed) v["managed"] = true;
    if (!m->ReleaseNotesURL.empty()) v["release_notes_url"] = m->ReleaseNotesURL;
    v["manifest_url"] = url;
    if (ui::UI* u = ui::Current()) {
      if (auto err = u->PrintJSON(v)) return err;
    } else {
      (void)lib::Stdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
    }
  } else {
    ui::Doc doc;
    if (up_to_date) {
      doc.Add(ui::Status{.level = ui::Level::OK, .state = "Up to date", .detail = "tessarin " + Current() + " · " + kUpdateChannel});
    } else {
      // The manifest's texts are the release host's: shown without control characters.
      doc.Add(ui::Status{
          .level = ui::Level::Info, .state = "Update available", .detail = Current() + " → " + ui::Printable(m->Version)});
      if (!m->ReleaseNotesURL.empty()) {
        doc.Add(ui::Section{.rows = {{.label = "Notes", .value = ui::Printable(m->ReleaseNotesURL)}}});
      }
      // Both parts are needed: a managed binary without a known upgrade command falls back to the
      // general advice, since there would be no command to name.
      if (method.managed && !method.upgrade_command.empty()) {
        doc.Add(ui::Hint{"Installed with " + method.method + ": run " + method.upgrade_command + " to install it."});
      } else {
        doc.Add(ui::Hint{"Run tessarin update to install it. Roll back with tessarin update --rollback."});
      }
    }
    RenderDoc(doc);
  }
  // An available update is returned as a silent error: the result is already printed, and the exit
  // status of 1 tells scripts the same thing. This applies to JSON output too.
  return up_to_date ? lib::Error() : ErrSilent();
}

// The background refresh of the notice: fetch, write the cache, ignore failures.
lib::Error runRefreshCache(std::stop_token stop) {
  std::string url = ManifestURL();
  // A failed fetch leaves the existing cache alone, unlike runUpdateCheck, which clears it.
  if (auto m = update::Fetch(stop, url)) (void)update::WriteCache(update::CachePath(), url, *m);
  return {};
}

// Asks on standard error, which keeps the question out of redirected standard output. Only "y" or
// "yes" agrees, in either case and with surrounding blanks ignored; a bare Enter is a no.
bool ConfirmApply(const std::string& from, const std::string& to) {
  (void)lib::Stderr().Write(fmt::format("Apply update from {} to {}? [y/N] ", from, ui::Printable(to)));
  // One line from standard input, read a byte at a time so that nothing past the
  // answer is taken from a shared input; end of input before any byte is a "no".
  std::string line;
  bool got = false;
  // Stops at a newline, at the end of input, on a read error or after 4096 bytes, so endless input
  // without a newline cannot grow the string without bound. A read interrupted by a signal is
  // simply tried again.
  for (char ch; line.size() < 4096;) {
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  // Separates "no input at all" from a short answer: "y" followed by the end of input, without a
  // newline, still counts as yes.
  if (!got) return false;
  std::string answer = lib::AsciiLower(lib::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

// Runs the installed executable once so that it reports its own version.
lib::Error ConfirmNewBinary(const std::string& exe, bool quiet_stdout) {
  // Both spawn objects are released right after the spawn and before its result is looked at, so
  // the error return does not leak them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  proc::ResetChildSignals(attr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With JSON output the child's line would break the one object on standard output.
  if (quiet_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, so the arguments live in named strings that outlast the
  // spawn call. The flag makes the child print its version and leave, before any update work
  // starts.
  std::string a0 = "tessarin", a1 = "update", a2 = "--post-update-confirm";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, which is why rc is what
  // gets turned into text below.
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return lib::Err(lib::ErrnoText(rc));
  int status = 0;
  // A signal can interrupt the wait. Without the retry the function would report a failure while
  // the child is still running, and would never collect it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return lib::Err(lib::ErrnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return lib::Err(fmt::format("exit status {}", WEXITSTATUS(status)));
  // waitpid was not asked to report stopped children, so one that did not exit was ended by a
  // signal.
  return lib::Err(fmt::format("signal {}", WTERMSIG(status)));
}

// Replaces the running binary with the manifest's release. The steps go from cheap to final: path
// and package manager before any network use, then the manifest, the version test, the question to
// the user and the swap. Each refusal returns before update::Apply is called. The cache is written
// after the swap, and the new binary is run last.
lib::Error runApply(std::stop_token stop) {
  auto exe = ResolveExecPath();
  if (!exe) {
    return NewTransientError("KQ-UPD-EXEC", "Couldn't determine the running binary's path.")
        .WithDetail(exe.error().Message())
        .WithCause(exe.error());
  }
  update::InstallMethod method = update::DetectInstallMethod(*exe, "linux");
  // A package manager keeps its own record of the file, so replacing it behind its back is refused
  // unless --force is given. Testing this first means a refusal costs no download.
  if (!g_update.force && method.managed) {
    return NewUserError("KQ-UPD-MANAGED",
                        fmt::format("tessarin was installed via {}; self-apply would fight your package manager.", method.method))
        .WithDetail("Detected install path: " + *exe)
        .WithHint(method.upgrade_command + "  (use --force to override at your own risk)");
  }
  std::string url = ManifestURL();
  std::string cache = update::CachePath();
  auto m = update::Fetch(stop, url);
  if (!m) {
    (void)update::ClearCache(cache);
    return ManifestUnreachable(url, m.error(), "apply");
  }
  const std::string current = Current();
  // Nothing newer is a success here, with no exit status of 1 as in runUpdateCheck, because the
  // user's wish is already met.
  if (!update::CompareVersions(current, m->Version)) {
    if (UpdateJSONOutput()) {
      lib::json::Value v = lib::json::Value::object();
      v["current"] = current;
      v["latest"] = m->Version;
      v["up_to_date"] = true;
      if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    }
    RenderDoc(ui::Doc{ui::Outcome{.level = ui::Level::OK, .state = "tessarin " + current + " is already up to date"}});
    return {};
  }
  // Both the address and the checksum must be present; blank text counts as missing. Testing
  // before the prompt avoids asking the user to agree to something that cannot be installed.
  if (lib::TrimSpace(m->URL).empty() || lib::TrimSpace(m->SHA256).empty()) {
    std::string advice = method.managed && !method.upgrade_command.empty() ? method.upgrade_command : "tessarin update";
    return NewUserError("KQ-UPD-NOPLATFORM", "No linux/amd64 binary in the latest manifest.")
        .WithDetail(fmt::format("Release manifest: {}\nVersion: {}", ui::SafeURL(url), ui::Printable(m->Version)))
        .WithHint("re-run the installer for your platform: " + advice);
  }
  // --yes skips the agent test as well as the prompt. Without it, an agent gets an error naming
  // the flag, rather than a question that would wait on standard input.
  if (!g_update.yes) {
    auto agent = agentenv::Detect();
    if (agent.on) return agentPromptCLIError("Applying the update asks you to confirm").WithHint("re-run with --yes");
    if (!ConfirmApply(current, m->Version)) {
      return NewUserError("KQ-UPD-ABORT", "Update aborted by user.").WithHint("re-run with --yes to skip the prompt");
    }
  }
  // With JSON output the progress text is held back, so that standard output carries only the
  // result object.
  if (!UpdateJSONOutput()) {
    RenderDoc(ui::Doc{ui::Status{.level = ui::Level::Info,
                                 .state = "Updating tessarin",
                                 .detail = current + " → " + ui::Printable(m->Version)},
                      ui::Section{.rows = {{.label = "Download", .value = ui::Printable(m->URL)}}}});
  }
  // The stop token comes from the deadline in runUpdate, so an interrupt and the time limit both
  // reach this step.
  auto applied = update::Apply(stop, *m, *exe);
  if (!applied) {
    return NewTransientError("KQ-UPD-APPLY", "Failed to apply the update.")
        .WithDetail(ui::SafeErr(applied.error()))  // a download failure quotes the host's answer
        .WithHint("the existing binary is unchanged; re-run tessarin update --apply once the issue is resolved")
        .WithCause(applied.error());
  }
  (void)update::WriteCache(cache, url, *m);
  if (UpdateJSONOutput()) {
    lib::json::Value v = lib::json::Value::object();
    v["current"] = current;
    v["installed"] = applied->Version;
    // Left out when no previous binary was kept; the text output likewise mentions --rollback only
    // when there is one.
    if (!applied->PrevPath.empty()) v["previous_binary"] = applied->PrevPath;
    if (ui::UI* u = ui::Current()) {
      if (auto err = u->PrintJSON(v)) return err;
    }
  } else {
    ui::Doc doc{ui::Outcome{.level = ui::Level::OK, .state = "Installed tessarin " + ui::Printable(applied->Version)}};
    if (!applied->PrevPath.empty()) {
      doc.Add(ui::Section{.rows = {{.label = "Previous binary", .value = applied->PrevPath, .path = true}}});
      doc.Add(ui::Hint{"Revert with tessarin update --rollback."});
    }
    RenderDoc(doc);
  }
  // By now the swap is done and reported, so a failure to run the new binary only warns and the
  // command still succeeds. In JSON mode the child's standard output is discarded.
  if (auto err = ConfirmNewBinary(*exe, UpdateJSONOutput())) {
    if (ui::UI* u = ui::Current()) u->Warnf("Couldn't run the new binary to confirm ({}); run tessarin version to verify.", err.Message());
  }
  return {};
}

// Restores the archived binary and marks the current version as one to skip. The test for a person
// comes before anything else, so a refused call does not touch the files.
lib::Error runRollback() {
  // A rollback puts back an older build of the program that the guard's hooks run, and
  // keeps automatic updates from reinstalling the newer one: only a person decides that.
  if (!guard::HumanAtTerminal()) {
    CLIError e = NewUserError("KQ-UPD-HUMAN", "Only you can roll tessarin back.")
                     .WithDetail("tessarin update --rollback puts back an older build of the program your agents' "
                                 "hooks run, so it refuses to run from an agent's shell or without a terminal.")
                     .WithHint("run it in a terminal window of your own, outside your agent");
    // The cause gives this refusal an identity that code can match on, apart from the wording
    // shown to the user.
    e.cause = guard::ErrNotAPerson();
    return e;
  }
  auto exe = ResolveExecPath();
  if (!exe) {
    return NewTransientError("KQ-UPD-EXEC", "Couldn't determine the running binary's path.")
        .WithDetail(exe.error().Message())
        .WithCause(exe.error());
  }
  const std::string current = Current();
  // The running version is passed along so that automatic updates leave it out afterwards.
  // Otherwise the next background run could bring back the release the user has just left.
  auto r = update::RollbackAndSkip(*exe, current);
  if (!r) {
    // Two failures get messages of their own. A running automatic update is transient and worth
    // trying again shortly; a missing archive is a user error, because repeating the command
    // cannot help.
    if (r.error().Matches(update::ErrUpdateRunning())) {
      return NewTransientError("KQ-UPD-BUSY", "An automatic update is running.")
          .WithHint("try tessarin update --rollback again in a minute");
    }
    if (r.error().Matches(update::ErrNoPrevBinary())) {
      return NewUserError("KQ-UPD-NOPREV", "No previous binary archived; nothing to roll back to.")
          .WithHint("there is nothing to roll back to until tessarin update --apply has succeeded once");
    }
    return NewTransientError("KQ-UPD-ROLLBACK", "Rollback failed.").WithDetail(r.error().Message()).WithCause(r.error());
  }
  RenderDoc(ui::Doc{ui::Outcome{.level = ui::Level::OK, .state = "Rolled back tessarin", .detail = config::tildePath(*exe)},
                    ui::Section{.rows = {{.label = "Automatic updates", .value = "will not reinstall " + current,
                                          .note = "· a newer release still installs"},
                                         {.label = "Archived", .value = r->RestoredFromPath,
                                          .note = "· the binary you rolled away from", .path = true}}}});
  return {};
}

// Picks one mode from the flags, and the order decides when several are set: for example,
// --rollback wins over --check, and --check over a plain update.
lib::Error runUpdate(lib::cmd::Command&, const lib::cmd::Args&) {
  // This is the child started by ConfirmNewBinary. It has to return before every other mode, or
  // confirming an update would start another one.
  if (g_update.post_update_confirm) {
    if (ui::UI* u = ui::Current()) u->Successf("tessarin {} installed", Current());
    return {};
  }
  lib::InterruptWatcher interrupt;
  // The two background modes get the interrupt token but no deadline here, and both end with
  // success, so a failed refresh or automatic update does not show in the exit status.
  if (g_update.refresh_cache) return runRefreshCache(interrupt.Token());
  if (g_update.auto_run) {
    update::RunAutoUpdate(interrupt.Token());
    return {};
  }
  if (g_update.rollback) return runRollback();
  if (g_update.apply) {
    if (ui::UI* u = ui::Current()) u->Notify("ℹ --apply is now the default; just tessarin update is enough");
  }
  // JSON without --yes turns into a check, even with --apply: a prompt has no place in output
  // meant for programs. `tessarin update --json` therefore only reports, while `tessarin update
  // --json --yes` installs.
  if (g_update.check || (UpdateJSONOutput() && !g_update.yes)) {
    // A check reads only the manifest, so it gets 8 seconds, against the 90 below for a run that
    // also downloads. The deadline builds on the interrupt token, so either one stops the work.
    lib::Deadline limit(interrupt.Token(), std::chrono::seconds(8));
    return runUpdateCheck(limit.Token());
  }
  // Bounds the manifest, the download and the swap together.
  lib::Deadline limit(interrupt.Token(), std::chrono::seconds(90));
  return runApply(limit.Token());
}

}  // namespace

// Builds the command and ties its flags to g_update. Because the flags write through pointers to
// that one global, a second command built in the same process would share its values.
std::unique_ptr<lib::cmd::Command> newUpdateCmd() {
  auto c = std::make_unique<lib::cmd::Command>("update", "Update the CLI to the latest release");
  c->aliases = {"upgrade"};
  c->long_help =
      "Checks the release manifest and, when a newer version exists, asks you to confirm and\n"
      "replaces the running binary. --check only reports whether an update exists (exit 0\n"
      "when current, 1 when a newer one is available); --yes skips the prompt in scripts;\n"
      "--rollback restores the binary from before the last update.\n\n"
      "It refuses when a package manager (Homebrew, apt, mise, asdf, nix...) manages the\n"
      "binary; --force overrides. It needs network access. After other commands a one-line\n"
      "notice is shown when an update is available, silenced by TESSARIN_NO_UPDATE_CHECK=1\n"
      "or by running in CI. Minor and patch releases also install on their own once a day\n"
      "(see tessarin update auto). With --json it prints the result as an object.\n"
      "tessarin upgrade is an alias.";
  c->example =
      "  # Update, with a confirmation prompt\n  tessarin update\n\n  # Update in a script\n  tessarin update --yes\n\n"
      "  # Only check, for CI\n  tessarin update --check --json\n\n  # Go back to the previous version\n  tessarin update --rollback";
  // Plain arguments are refused, so a mistyped subcommand does not start an update.
  c->args = lib::cmd::NoArgs();
  c->run = runUpdate;
  auto& f = c->LocalFlagsOwn();
  f.Bool(&g_update.check, "check", "", false, "Only report whether an update exists; exit 1 if one is available, 0 if not");
  f.Bool(&g_update.apply, "apply", "", false, "Deprecated: applying is the default now");
  f.Bool(&g_update.yes, "yes", "", false, "Skip the confirmation prompt (required without a terminal)");
  f.Bool(&g_update.rollback, "rollback", "", false, "Restore the previously installed binary");
  f.Bool(&g_update.force, "force", "", false, "Update even when a package manager appears to manage the binary");
  // This name must stay the same as the argument ConfirmNewBinary passes. The child is the newly
  // installed release, so the flag is an agreement between two versions of the program.
  f.Bool(&g_update.post_update_confirm, "post-update-confirm", "", false, "Internal: print the new version after a successful re-exec swap")
      .hidden = true;
  f.Bool(&g_update.auto_run, "auto-run", "", false, "Internal: the background updater").hidden = true;
  f.Bool(&g_update.refresh_cache, "refresh-cache", "", false, "Internal: refresh the update-check cache").hidden = true;
  c->Add(newUpdateAutoCmd());
  return c;
}

}  // namespace updatecmd
