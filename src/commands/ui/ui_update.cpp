/*
 * Connects the update service to the screens: a check on request, a quiet notice, an install and a
 * rollback. Outside calls go through the shared set of functions returned by UpdateSeams, so
 * replacing a member there changes what the next action uses. Check, notice and install share one
 * cached manifest: a successful fetch is written to it in the check and the notice, while the
 * install writes it only after the new binary is in place. Failed fetches in the check and the
 * install clear it. Text from the release host is passed through hostText before it is shown.
 */
#include "commands/ui/ui_update.h"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "cli/errors.h"
#include "config/config.h"
#include "guard/human.h"
#include "lib/deadline.h"
#include "lib/text.h"
#include "update/auto.h"

namespace uicmd {

namespace {

using namespace std::chrono_literals;

constexpr const char* kChannel = "latest";

// Each member is a small wrapper, so a test can replace one without touching the rest.
UpdateGlueSeams defaultSeams() {
  UpdateGlueSeams s;
  s.version = [] { return buildinfo::Get().version; };
  s.manifest_url = [] { return config::UpdateManifestURL(kChannel); };
  s.fetch = [](std::stop_token stop, const std::string& url) { return update::Fetch(stop, url); };
  s.cache_path = [] { return update::CachePath(); };
  s.exec_path = [] { return update::ResolveExecPath(); };
  s.install_method = [](const std::string& exe) { return update::DetectInstallMethod(exe, "linux"); };
  s.apply = [](std::stop_token stop, const update::Manifest& m, const std::string& exe) {
    return update::Apply(stop, m, exe);
  };
  s.rollback = [](const std::string& exe, const std::string& current) -> lib::Result<update::RollbackResult> {
    // The older build would run the guard's hooks: only a person at a terminal rolls back.
    if (!guard::HumanAtTerminal()) {
      return lib::Fail(lib::Wrap("only you can roll tessarin back, from a terminal of your own", guard::ErrNotAPerson()));
    }
    return update::RollbackAndSkip(exe, current);
  };
  s.now = [] { return lib::UtcTime(std::chrono::system_clock::now()); };
  // The thread is detached, so nothing joins it or sees its result; a task must own whatever it
  // uses.
  s.detach = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  return s;
}

// The release host's texts, as the screens may draw them.
std::string hostText(const std::string& s) { return cli::platformText(s); }

tui::ActionResult updateCard(std::string err) {
  tui::ActionResult r;
  r.Title = "Update";
  r.ErrText = hostText(err);
  return r;
}

// Progress is optional: a null line function is skipped, because calling an empty std::function
// would throw.
void say(const tui::LineFn& line, const std::string& text) {
  if (line) line(text);
}

}  // namespace

// The set is built on first use and returned by reference, so assignments through it last for the
// rest of the process.
UpdateGlueSeams& UpdateSeams() {
  static UpdateGlueSeams s = defaultSeams();
  return s;
}

tui::UpdateInfo tuiUpdateCheck(tui::Ctx ctx) {
  const UpdateGlueSeams& s = UpdateSeams();
  // The limit is built from the caller's context and adds 8 seconds of its own; the fetch sees it
  // through the token.
  lib::Deadline limit(ctx, 8s);
  const std::string url = s.manifest_url();
  const std::string current = s.version();
  tui::UpdateInfo i;
  i.Current = current;
  auto m = s.fetch(limit.Token(), url);
  if (!m) {
    (void)update::ClearCache(s.cache_path());
    i.ErrText = hostText("Couldn't reach the release manifest: " + m.error().Message());
    i.Body = "Manifest: " + hostText(url);
    return i;
  }
  (void)update::WriteCache(s.cache_path(), url, *m);
  i.Latest = hostText(m->Version);
  i.NotesURL = hostText(m->ReleaseNotesURL);
  // The comparison takes the version as the host sent it; only the text for display uses the
  // cleaned copy in Latest.
  i.Available = update::CompareVersions(current, m->Version);
  i.Body = i.Available ? fmt::format("A newer version is available: {} → {}", current, i.Latest)
                       : fmt::format("tessarin {} is up to date.", current);
  return i;
}

// Returns a notice with Known false whenever no manifest could be read, so the caller can tell
// "nothing newer" from "no answer".
tui::UpdateNotice tuiCheckUpdateNotice() {
  const UpdateGlueSeams& s = UpdateSeams();
  tui::UpdateNotice n;
  n.Current = s.version();
  auto env = config::EnvLookup();
  // The first variable counts only when it is exactly "1", while any non-empty CI value, even
  // "false", stops the check. Current is already set by then.
  if (env("TESSARIN_NO_UPDATE_CHECK").value_or("") == "1" || !env("CI").value_or("").empty()) return n;
  const std::string url = s.manifest_url();
  const std::string cache = s.cache_path();
  auto read = update::ReadCache(cache, url);
  std::optional<update::Manifest> m;
  if (read && read->manifest) {
    m = read->manifest;
    // A cache without a recorded time counts as stale. At 23 hours no refresh starts and at 24
    // hours one does, but this call still answers from the old manifest; the refreshed one serves
    // a later call.
    if (read->checked_at.IsZero() || s.now().Sub(read->checked_at) >= 24h) {
      // The function, address and path are copied into the task because it may still be running
      // after this call has returned and its locals are gone.
      auto fetch = s.fetch;
      s.detach([fetch, url, cache] {
        lib::Deadline limit(5s);
        if (auto fresh = fetch(limit.Token(), url)) (void)update::WriteCache(cache, url, *fresh);
      });
    }
  } else {
    // With no usable cache the caller waits here, so the limit is short. A failure is not
    // reported; the notice simply stays unknown.
    lib::Deadline limit(4s);
    auto fresh = s.fetch(limit.Token(), url);
    if (!fresh) return n;
    (void)update::WriteCache(cache, url, *fresh);
    m = *fresh;
  }
  n.Latest = hostText(m->Version);
  n.Available = update::CompareVersions(n.Current, m->Version);
  n.Known = true;
  return n;
}

tui::ActionResult tuiUpdateApply(tui::Ctx ctx, const tui::UpdateOpts& opts, const tui::LineFn& line) {
  const UpdateGlueSeams& s = UpdateSeams();
  auto exe = s.exec_path();
  if (!exe) return updateCard(exe.error().Message());
  // Force skips the package manager check entirely. Otherwise a managed binary is refused before
  // any fetch, and the card's body carries the upgrade command.
  if (!opts.Force) {
    update::InstallMethod method = s.install_method(*exe);
    if (method.managed) {
      tui::ActionResult r = updateCard(fmt::format("Installed via {} — use that package manager to update.", method.method));
      r.Body = method.upgrade_command;
      return r;
    }
  }
  // One limit covers both steps: the 90 seconds are shared by the manifest fetch and the install,
  // since both get the same token.
  lib::Deadline limit(ctx, 90s);
  const std::string url = s.manifest_url();
  const std::string current = s.version();
  say(line, "Fetching release manifest…");
  auto m = s.fetch(limit.Token(), url);
  if (!m) {
    (void)update::ClearCache(s.cache_path());
    return updateCard(m.error().Message());
  }
  // Comes before the check for a binary, so a user who is up to date gets a success card even if
  // the manifest has no download. Force does not bypass it.
  if (!update::CompareVersions(current, m->Version)) {
    tui::ActionResult r;
    r.Title = "Update";
    r.OK = true;
    r.Body = fmt::format("tessarin {} is already up to date.", current);
    return r;
  }
  // Fields holding only spaces count as missing, so neither a download without an address nor one
  // without a checksum is started.
  if (lib::TrimSpace(m->URL).empty() || lib::TrimSpace(m->SHA256).empty()) {
    return updateCard("No linux/amd64 binary in the latest manifest.");
  }
  const std::string version = hostText(m->Version);
  say(line, fmt::format("Downloading tessarin {}…", version));
  auto applied = s.apply(limit.Token(), *m, *exe);
  if (!applied) return updateCard(applied.error().Message());
  (void)update::WriteCache(s.cache_path(), url, *m);
  std::string body = fmt::format("Installed tessarin {}\n", hostText(applied->Version));
  // Without an archived binary there is nothing to go back to, so the revert advice is left out as
  // well.
  if (!applied->PrevPath.empty()) {
    body += fmt::format("Previous binary archived at {}\n", applied->PrevPath);
    body += "(tessarin update --rollback to revert)\n";
  }
  body += "\nQuit the TUI and reopen tessarin to use the new version.";
  say(line, "Install complete.");
  tui::ActionResult r;
  r.Title = "Updated";
  r.OK = true;
  r.Body = std::string(lib::TrimSpace(body));
  return r;
}

// The title starts as "Rollback", so both failure returns carry it, and it changes to "Rolled
// back" only after success. The context is not used, so this action sets no time limit.
tui::ActionResult tuiUpdateRollback(tui::Ctx) {
  const UpdateGlueSeams& s = UpdateSeams();
  tui::ActionResult r;
  r.Title = "Rollback";
  auto exe = s.exec_path();
  if (!exe) {
    r.ErrText = exe.error().Message();
    return r;
  }
  auto back = s.rollback(*exe, s.version());
  if (!back) {
    r.ErrText = back.error().Message();
    // The error text stays the service's own; matching the error's kind only picks the explanation
    // beneath it, since having no previous binary is a normal state.
    r.Body = back.error().Matches(update::ErrNoPrevBinary())
                 ? "A rollback is only available after a successful self-update."
                 : "Rollback failed.";
    return r;
  }
  r.Title = "Rolled back";
  r.OK = true;
  std::string body = fmt::format("Rolled back tessarin at {}\n", *exe);
  body += fmt::format("The previous-version slot now holds the binary you rolled away from ({}).\n",
                      back->RestoredFromPath);
  body += "\nQuit the TUI and reopen tessarin to use it.";
  r.Body = std::string(lib::TrimSpace(body));
  return r;
}

}  // namespace uicmd
