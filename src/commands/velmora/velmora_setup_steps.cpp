// The guard, telemetry, session-facts and intent-check steps of setup. The consent
// questions belong to the handlers these steps run (quietly, so that only the questions
// show); each step then reads the result back from the files.
#include <fmt/format.h>

#include "cli/errors.h"
#include "commands/velmora/telemetry.h"
#include "commands/velmora/velmora_setup.h"
#include "guard/install.h"
#include "guard/team.h"
#include "guard/velmora.h"
#include "lib/files.h"
#include "lib/strutil.h"
#include "platform/platform_scope.h"

namespace velmoracmd {
using namespace cli;

namespace {

// Joined with && so that the hook is installed only if joining the team worked.
constexpr const char* kGuardJoinInstall = "tessarin guard team join && tessarin guard install --write";
constexpr const char* kLoginThenSetup = "tessarin login, then tessarin velmora setup";
constexpr const char* kIntentInstall = "tessarin guard install --intent --write";
constexpr const char* kFactsOn = "tessarin velmora telemetry facts on";

// The Claude Code settings as they are now; unreadable or missing has no hooks.
std::string ReadClaudeSettings(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, guard::kSettingsFileLimit);
  return f.error ? std::string() : f.text;
}

bool LegacyIntent(std::string_view settings) { return guard::LegacyIntentInstalled(settings); }

std::string JoinOrgs(const std::vector<std::string>& orgs) {
  std::string out;
  for (const auto& o : orgs) out += (out.empty() ? "" : ", ") + o;
  return out;
}

// Returns the row's detail and its fix, with an empty fix when the check is active. The order
// matters: the environment variable is tested first, then the list from Velmora, then whether a
// team exists at all.
std::pair<std::string, std::string> IntentScope(const std::string& home) {
  guard::IntentOrgList l = guard::IntentOrgs(home);
  if (l.source == "env") return {"on in repositories of " + JoinOrgs(l.orgs) + " (VELMORA_HOOK_ORGS)", ""};
  if (l.source == "velmora" && !l.orgs.empty()) {
    return {"on in repositories of " + JoinOrgs(l.orgs) + " (your organization's GitHub in Velmora)", ""};
  }
  // Reached with an empty list only, since a filled one returned just above: the organization was
  // asked and named no GitHub accounts.
  if (l.source == "velmora") {
    return {"installed, but silent: your organization has not connected GitHub to Velmora",
            "connect GitHub in Velmora (Settings, Integrations), then tessarin guard sync"};
  }
  if (guard::LoadTeam(home)) {
    return {"installed, but silent until team sync lists your organization's GitHub accounts",
            "tessarin guard sync (and connect GitHub in Velmora if it is not), or set "
            "VELMORA_HOOK_ORGS=<your-github-org>"};
  }
  return {"installed, but silent: no team has named your organization's GitHub accounts",
          "tessarin guard team join, or set VELMORA_HOOK_ORGS=<your-github-org> in your shell profile"};
}

struct factsState {
  bool on = false, agentFound = false, registered = false;
};

factsState ReadFactsState(const std::string& home) {
  setupEffects& ops = setupOps();
  factsState s;
  s.on = ops.facts_consent_on(home);
  factsHooksFound h = ops.facts_hooks(home);
  s.agentFound = h.agentFound;
  // Registered implies that an agent was found, so a registration reported without an agent does
  // not count.
  s.registered = h.agentFound && h.registered;
  return s;
}

}  // namespace

// An intent check that is already installed stays wanted even with --skip-intent; the flag stops a
// new install and does not remove an old one.
bool setupRun::wantIntent(std::string_view settings) const {
  return guard::IntentInstalled(settings) || !setupOptions().skip_intent;
}

bool setupRun::replaceLegacy(std::string_view settings) const {
  return LegacyIntent(settings) && wantIntent(settings);
}

// Used under --skip-guard when the guard hook is already in the file. The result goes into
// intentWrite, intentErr and legacyReplaced, which intentStep reads later, so guardStep has to run
// before intentStep.
void setupRun::writeIntentAlone(const std::string& path, std::string_view settings) {
  if (!wantIntent(settings) || guard::IntentInstalled(settings)) return;
  setupEffects& ops = setupOps();
  auto exe = ops.executable();
  if (!exe) {
    intentWrite = "failed";
    intentErr = exe.error();
    return;
  }
  bool legacy = replaceLegacy(settings);
  auto w = ops.write_guard_hook(path, *exe, true, legacy);
  if (!w) {
    intentWrite = "failed";
    intentErr = w.error();
    return;
  }
  intentWrite = "written";
  // Set after the write has succeeded, since intentStep tells the user on its strength that the
  // old script was replaced.
  legacyReplaced = legacy;
}

setupStep setupRun::guardStep() {
  const char* id = "guard";
  setupEffects& ops = setupOps();
  const std::string path = claudeSettingsPath(home);
  // Read once, before anything is written; the choices about the hook, the intent check and the
  // old script below all rest on this copy.
  const std::string content = ReadClaudeSettings(path);
  const auto team = guard::LoadTeam(home);
  const bool hook = guard::ClaudeInstalled(content);
  if (check) {
    if (!team) return {id, "missing", "not in your organization's guard team", kGuardJoinInstall};
    if (!hook) {
      return {id, "missing", "in team " + team->Org + ", but the guard hook is not in " + path,
              "tessarin guard install --write"};
    }
    setupStep row{id, "done", fmt::format("team {} \u00b7 policy v{} \u00b7 hook in {}", team->Org, team->PolicyVersion, path),
                  ""};
    // A rejected sign-in turns the row to failed even though team and hook are in place. Other
    // sync errors, such as HTTP 500, keep it done and just add a note with a sync as the fix.
    if (team->AuthFailed || guard::IsAuthErrorText(team->LastError)) {
      row.Status = "failed";
      row.Fix = "tessarin login";
    } else if (!team->LastError.empty()) {
      row.Detail += " \u00b7 last sync failed: " + platformText(team->LastError);
      row.Fix = "tessarin guard sync";
    }
    return row;
  }
  if (setupOptions().skip_guard) {
    // --skip-guard still lets the intent check in beside a guard hook that exists. Without a hook
    // nothing is written.
    if (hook) writeIntentAlone(path, content);
    return {id, "skipped", "--skip-guard", kGuardJoinInstall};
  }
  if (!signedIn) return {id, "skipped", "needs your sign-in", kLoginThenSetup};
  // The --org flag wins over the organization of the signed-in account.
  const std::string o = lib::firstNonEmpty({setupOptions().org, org});
  // A saved team of the same organization is synced and anything else is joined: with org-1 on
  // disk, --org org-2 leads to a join of org-2.
  lib::Result<std::string> summary =
      team && team->Org == o ? ops.sync_team(ctx, home) : ops.join_team(ctx, home, o, "");
  // The team comes before the hook, so a failed join or sync returns with the settings file
  // untouched.
  if (!summary) return {id, "failed", "team: " + summary.error().Message(), "tessarin guard team join"};
  auto exe = ops.executable();
  if (!exe) return {id, "failed", exe.error().Message(), "tessarin guard install --write"};
  const bool w = wantIntent(content), l = replaceLegacy(content);
  auto wrote = ops.write_guard_hook(path, *exe, w, l);
  if (!wrote) {
    // The guard hook and the intent check share one write, so its failure is recorded for the
    // intent row as well.
    intentWrite = "failed";
    intentErr = wrote.error();
    return {id, "failed", *summary + "; hook: " + wrote.error().Message(), "tessarin guard install --write"};
  }
  if (w) intentWrite = "written";
  if (l) legacyReplaced = true;
  // Depends on the wording that write_guard_hook returns; if that text changes, an unchanged file
  // would be reported as freshly written.
  const bool same = wrote->find("nothing to change") != std::string::npos;
  return {id, "done", *summary + "; " + (same ? "hook already in " : "hook in ") + path, ""};
}

setupStep setupRun::telemetryStep() {
  const char* id = "telemetry";
  constexpr const char* fix = "tessarin velmora telemetry on";
  telemetryStatusJSON s = telemetryStatus(home);
  if (s.On) {
    setupStep row{id, "done", "Claude Code token telemetry is on (" + s.CredentialPath + ")", ""};
    // LastRunOK may hold no value, which means no run is on record. Only a recorded false adds the
    // warning, and the row stays done.
    if (s.LastRunOK && !*s.LastRunOK) {
      row.Detail += "; the headers helper last failed: " + platformText(s.LastRunError);
      row.Fix = "tessarin velmora telemetry status";
    }
    return row;
  }
  if (check) {
    return {id, "missing",
            s.Credential || s.SettingsOn ? "token telemetry is half set up" : "Claude Code token telemetry is off", fix};
  }
  if (setupOptions().skip_telemetry) return {id, "skipped", "--skip-telemetry", fix};
  if (!signedIn) return {id, "skipped", "needs your sign-in", kLoginThenSetup};
  setupBlankLine();
  lib::Error err = quietly([&] { return setupOps().telemetry_on(ctx); });
  if (err) return {id, "failed", errorTitle(err), fix};
  // The handler can return without an error although the user said no, so the status is read again
  // and decides between done and skipped.
  if (telemetryStatus(home).On) return {id, "done", "Claude Code token telemetry is on", ""};
  return {id, "skipped", "you did not agree, so nothing is sent", fix};
}

setupStep setupRun::factsStep() {
  const char* id = "session-facts";
  factsState f = ReadFactsState(home);
  // Worded from the first reading and used again for the row after the handler has run.
  const std::string t = f.agentFound ? "session facts are on and the hook is registered"
                                     : "session facts are on; no supported agent found to register the hook with";
  // With no supported agent there is nowhere to register a hook, so consent alone completes the
  // step.
  if (f.on && (f.registered || !f.agentFound)) return {id, "done", t, ""};
  if (check) {
    return {id, "missing",
            f.on ? "session facts are on but the hook is not registered, so nothing is recorded" : "session facts are off",
            kFactsOn};
  }
  if (setupOptions().skip_facts) return {id, "skipped", "--skip-facts", kFactsOn};
  setupBlankLine();
  setupEffects& ops = setupOps();
  // Evaluated left to right, so the organization's policy is asked for only when facts are off and
  // the user is signed in.
  if (!f.on && signedIn && ops.facts_policy(ctx, home).requested) {
    renderDocAlways({ui::Para{.text = "Your organization has asked members to turn session facts on. It is your choice."}});
  }
  lib::Error err = quietly([&] { return ops.facts_on(ctx); });
  if (err) return {id, "failed", errorTitle(err), kFactsOn};
  factsState after = ReadFactsState(home);
  if (after.on && (after.registered || !after.agentFound)) return {id, "done", t, ""};
  // Consent was given but an agent was found without the hook, which is a failure and not a
  // refusal.
  if (after.on) return {id, "failed", "session facts are on but the hook could not be registered", kFactsOn};
  return {id, "skipped", "you did not agree, so nothing is recorded", kFactsOn};
}

setupStep setupRun::intentStep() {
  const char* id = "intent-check";
  const std::string path = claudeSettingsPath(home);
  const std::string content = ReadClaudeSettings(path);
  const bool i = guard::IntentInstalled(content), l = LegacyIntent(content);
  // Tested first, because after a failed write the file still shows its old state and would lead
  // to a milder row.
  if (intentWrite == "failed") {
    return {id, "failed", "could not update " + path + ": " + intentErr.Message(), kIntentInstall};
  }
  // The file was read afresh for this step, so a check that guardStep has just written is seen
  // here.
  if (i) {
    auto [detail, fix] = IntentScope(home);
    if (legacyReplaced) {
      detail = "replaced velmora-intent-hook.py with the built-in check (settings backed up); " + detail;
    }
    // Both forms are present, so this advice takes the place of the fix from IntentScope.
    if (l) fix = "remove the velmora-intent-hook.py entry from " + path + " so the check is not added twice";
    return {id, "done", detail, fix};
  }
  if (l) {
    return {id, check ? "done" : "skipped",
            "velmora-intent-hook.py is installed; it runs only in repositories of VELMORA_HOOK_ORGS (default "
            "tessarin-ai)",
            "to scope it to your organization's GitHub, remove its entry from " + path + ", then tessarin velmora setup"};
  }
  if (check) return {id, "missing", "the intent check is not in " + path, kIntentInstall};
  if (setupOptions().skip_intent) return {id, "skipped", "--skip-intent", kIntentInstall};
  // By now the check is wanted but not installed. Without a sign-in the guard step could not run,
  // so signing in is the fix, unless --skip-guard was given, in which case joining and installing
  // by hand is.
  if (!signedIn && !setupOptions().skip_guard) return {id, "skipped", "needs the guard hook", kLoginThenSetup};
  return {id, "skipped", "needs the guard hook", std::string("tessarin guard team join && ") + kIntentInstall};
}

}  // namespace velmoracmd
