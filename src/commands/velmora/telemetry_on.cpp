// tessarin velmora telemetry on
#include <unistd.h>

#include <algorithm>
#include <set>

#include "cli/errors.h"
#include "cli/options.h"
#include "cli/tui_glue.h"
#include "commands/velmora/telemetry.h"
#include "commands/velmora/telemetry_agents.h"
#include "config/paths.h"
#include "guard/install.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/signals.h"
#include "telemetrysettings/claude.h"
#include "ui/docs_util.h"
#include "ui/redact.h"

namespace velmoracmd {
using namespace cli;

namespace {

// Printed even with --yes, which skips only the question. It must be kept in step with what is
// really sent, because the person's agreement rests on this text.
constexpr const char* kConsent =
    "Claude Code will send Velmora its token counts, cost estimate and active time per session, and for each tool "
    "call the tool's name, whether it worked and how long it took. When a session commits, pushes or opens a pull "
    "request, Velmora also receives the repository name, branch name, commit id and pull request number, so usage "
    "can be tied to what shipped. Never prompts, responses, code, commit messages, file paths, or what a tool was "
    "given or returned. You see your own numbers. Your organization's admins and your department lead can see your "
    "usage counts (tokens, sessions, models and tools) alongside your department's and the organization's totals; "
    "it is not a performance score. Kept 90 days; stop any time with off.";

// How long on waits for a headers helper that holds the credential: a rotation ends
// within its own limit.
constexpr std::chrono::milliseconds kLockWait = velmoratelemetry::kCredentialLockWait;

bool credentialReusable(const lib::Result<velmoratelemetry::Credential>& c, const std::string& base) {
  if (!c || c->RefreshToken().empty()) return false;
  std::string b = c->APIBase();
  while (b.ends_with('/')) b.pop_back();
  return b == base;
}

// Starting from an explicit array makes an empty list come out as [], so the field stays present
// and is still a list.
lib::json::Value jsonStrings(const std::vector<std::string>& items) {
  lib::json::Value a = lib::json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// Revokes a just-minted (or retired) credential; what Velmora answers changes nothing.
void revokeQuietly(std::stop_token stop, const std::string& base, const std::string& org, const std::string& id) {
  // An empty id would leave the address without a credential to delete. The https test matters
  // because the revoke call carries the sign-in token, and a retired credential's base comes from
  // a file, not from the checked target.
  if (id.empty() || !base.starts_with("https://")) return;
  (void)telemetryOps().revoke(stop, base, org, id);
}

// Adds the ids to the credential's "agents" (sorted, each once) under the credential lock.
lib::Error recordAgents(std::stop_token stop, const std::string& cred_path, const std::vector<std::string>& ids) {
  lib::Deadline wait(stop, kLockWait);
  auto lock = velmoratelemetry::LockCredential(wait.Token(), cred_path);
  if (!lock) return lock.error();
  // Gives the lock back on each way out, including a failed load or save.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{*lock};
  // The file is read again under the lock because the headers helper may have rotated the refresh
  // token since it was last read; saving an older copy would write the outdated token back.
  auto cred = velmoratelemetry::LoadCredential(cred_path);
  if (!cred) return cred.error();
  // The set merges and sorts: with "gemini" on file and "codex" just configured, the saved list is
  // codex, gemini. Agents from earlier runs stay listed, so that off can undo them as well.
  std::set<std::string> all(ids.begin(), ids.end());
  for (const auto& a : cred->Agents()) all.insert(a);
  cred->Members()["agents"] = jsonStrings({all.begin(), all.end()});
  return velmoratelemetry::SaveCredential(cred_path, *cred);
}

}  // namespace

// Everything that can refuse without side effects comes first: the terminal check, the address,
// the settings merge in memory and the organization check. After consent the credential lock is
// held while the credential is minted or reused, saved, and the settings are written. The arm
// fetch and the agents follow once the lock is released.
lib::Error runTelemetryOn(std::stop_token stop, bool yes) {
  TelemetryOps& ops = telemetryOps();
  const bool human = ops.human();
  if (!human) {
    return NewUserError("KQ-TELEMETRY-001", "Telemetry can only be turned on by you, at an interactive terminal.")
        .WithDetail("Sending telemetry is your choice, so an agent's shell cannot turn it on, even with "
                    "TESSARIN_AGENT=0.")
        .WithHint("run it yourself in a terminal outside the agent");
  }
  auto home = config::homeDir();
  if (!home) return home.error();
  auto target = ops.target(stop);
  if (!target) return target.error();
  const std::string base = target->base;
  const std::string org = target->org;
  if (!base.starts_with("https://") || base.size() <= 8) {
    return NewUserError("KQ-TELEMETRY-003", "The Velmora address is not https: " + ui::Printable(base))
        .WithCause(lib::Err("api_base must be https"));
  }
  auto exe = ops.executable();
  if (!exe) return exe.error();
  // The path goes into command lines stored in the settings, so it is quoted for the shell; a
  // space in it would otherwise split the command.
  const std::string quoted = telemetrysettings::ShellQuote(*exe);
  const std::string helper = quoted + " velmora telemetry headers";
  const std::string link = quoted + " velmora telemetry link";

  const std::string settings_path = claudeSettingsPath(*home);
  lib::FileText read = lib::ReadRegularFile(settings_path, guard::kSettingsFileLimit);
  if (read.error && !read.missing()) return lib::WrapWith(settings_path, read.error);
  const std::string old_settings = read.error ? std::string() : read.text;

  // Merged in memory only, before the question and the mint, so a conflict can be reported with
  // nothing changed on disk or at Velmora.
  auto merged = telemetrysettings::Merge(old_settings, base, helper);
  // The hook is added to the text that Merge produced, and a Merge error is passed through, so the
  // one check below covers both steps.
  lib::Result<telemetrysettings::HookResult> hooked =
      merged ? telemetrysettings::MergeLinkHook(merged->text, link) : lib::Fail(merged.error());
  if (!hooked) {
    if (const auto* c = hooked.error().As<telemetrysettings::ConflictError>()) {
      std::string joined;
      for (const auto& s : c->Conflicts) joined += (joined.empty() ? "" : "; ") + ui::Printable(s);
      return NewUserError("KQ-TELEMETRY-004", "Your Claude Code settings already send telemetry elsewhere.")
          .WithDetail(settings_path + ": " + joined + ". Nothing was changed.")
          .WithHint("remove those keys from " + settings_path + " if Velmora should receive it, then retry");
    }
    return lib::WrapWith(settings_path, hooked.error());
  }
  const bool changed = merged->changed || hooked->changed;
  const std::string new_settings = hooked->text;

  const std::string cred_path = velmoratelemetry::CredentialPath(*home);
  auto loaded = velmoratelemetry::LoadCredential(cred_path);
  bool reusable = credentialReusable(loaded, base);
  // The organizations are compared only when both are known. An older credential without an org
  // id, or a target without one, passes.
  if (reusable && !loaded->OrgID().empty() && !org.empty() && loaded->OrgID() != org) {
    return NewUserError("KQ-TELEMETRY-008", "Telemetry is sending to a different organization.")
        .WithDetail("The credential sends to organization " + ui::Printable(loaded->OrgID()) +
                    ", and you are signed in to " + ui::Printable(org) + ". Nothing was changed.")
        .WithHint("run tessarin velmora telemetry off, then on, to send to " + ui::Printable(org));
  }

  // A rerun with a usable credential and settings that are already complete has nothing new to
  // agree to and does not ask again.
  const bool needs_consent = !reusable || changed;
  if (needs_consent) {
    ui::Para p;
    p.text = kConsent;
    p.muted = true;
    p.max_width = 80;
    renderDocAlways({p});
    if (!yes && !ops.consent()) {
      (void)ui::renderDoc(ui::Doc{ui::Outcome{ui::Level::Info, "Nothing changed", ""}});
      recordHandoffNote("You said no, so nothing changed.");
      return {};
    }
  }

  // Chosen before the lock is taken, so that the time spent here does not keep the headers helper
  // waiting.
  auto chosen = chooseAgents(*home, human, yes);
  if (!chosen) return chosen.error();
  // Nothing to mint, write or configure: the run ends without taking the lock or touching a file.
  if (!needs_consent && chosen->empty()) {
    return ui::renderDoc(ui::Doc{ui::Outcome{ui::Level::Info, "Token telemetry is already on", config::tildePath(cred_path)}});
  }

  // Declared outside the block so that the lock outlives the deadline, which limits only the wait
  // for it.
  std::function<void()> unlock;
  {
    lib::Deadline wait(stop, kLockWait);
    auto lock = velmoratelemetry::LockCredential(wait.Token(), cred_path);
    if (!lock) {
      // An interrupt also ends the wait, and then the lock's own error is returned instead of
      // blaming another helper.
      if (stop.stop_requested()) return lock.error();
      return NewServerError("KQ-TELEMETRY-006", "Another telemetry helper is still refreshing the credential.")
          .WithHint("retry in a minute")
          .WithCause(lock.error());
    }
    unlock = std::move(*lock);
  }
  // Covers the early returns below. The release on the normal path empties unlock, so this does
  // not run it a second time.
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } release{unlock};

  // A concurrent rotation may have saved a new refresh token meanwhile.
  loaded = velmoratelemetry::LoadCredential(cred_path);
  // Decided again from the copy read under the lock: the file may have been replaced or removed
  // while the question was open, and then a new credential is needed after all.
  reusable = credentialReusable(loaded, base);

  velmoratelemetry::Credential cred;
  std::string minted_id;
  bool minted = false;
  // A credential for another API base is replaced; it is withdrawn once the new one is saved.
  std::string retired_id, retired_base, retired_org;
  if (reusable) {
    cred = *loaded;
  } else {
    auto m = ops.mint(stop, base, org);
    if (!m) return m.error();
    // Taken before the checks below, because each refusal needs the id to withdraw what was just
    // minted.
    minted_id = m->ID();
    // A token or id that could not be one header line is no credential: it is withdrawn
    // at once (the id goes escaped into the address) and nothing is kept or sent with it.
    if (lib::Error bad = m->Unsendable()) {
      revokeQuietly(stop, base, org, minted_id);
      return mintFailed(bad);
    }
    // A successful answer is not enough: Velmora may have granted fewer scopes than asked for, and
    // without a refresh token there is nothing to renew access with.
    bool granted = !m->RefreshToken.empty() &&
                   std::find(m->Scopes.begin(), m->Scopes.end(), "mcp:telemetry") != m->Scopes.end();
    if (!granted) {
      revokeQuietly(stop, base, org, minted_id);
      return NewUserError("KQ-TELEMETRY-005", "Velmora did not grant the telemetry scope.")
          .WithDetail("Your role in this organization may not allow token telemetry (needs your own effectiveness "
                      "view).")
          .WithHint("ask an organization admin, then retry");
    }
    // Tried before anything is saved, so a refused seat leaves neither a credential file nor
    // changed settings. An answer without an access token skips the check.
    if (!m->AccessToken.empty()) {
      if (lib::Error e = ops.access_check(stop, base, m->AccessToken)) {
        revokeQuietly(stop, base, org, minted_id);
        return NewUserError("KQ-TELEMETRY-007", "Velmora refused the new credential for telemetry.")
            .WithDetail("There is no Velmora seat for you in this organization, or your role cannot send telemetry.")
            .WithHint("ask an organization admin, then retry")
            .WithCause(e);
      }
    }
    minted = true;
    lib::json::Map& c = cred.Members();
    c["refresh_token"] = m->RefreshToken;
    c["api_base"] = base;
    c["credential_id"] = minted_id;
    // The access token is stored only together with its expiry, since without one nobody could
    // tell when it stops working. When it is left out, the arm fetch further down is skipped.
    if (!m->AccessToken.empty() && m->AccessExpiresAt != 0) {
      c["access_token"] = m->AccessToken;
      c["access_expires_at_epoch"] = m->AccessExpiresAt;
    }
    if (!org.empty()) c["org_id"] = org;
    if (loaded) {
      // What the old credential recorded was put there by telemetry: off must still find it.
      for (const char* k : {"claude_settings_keys", "agents"}) {
        if (auto it = loaded->Members().find(k); it != loaded->Members().end()) c[k] = it->second;
      }
      // Only an old credential that still holds a refresh token is worth withdrawing. Its own base
      // and organization are kept with the id, because the request must go to where it was issued,
      // not to the new target.
      if (!loaded->RefreshToken().empty()) {
        retired_id = loaded->CredentialID();
        retired_base = loaded->APIBase();
        while (retired_base.ends_with('/')) retired_base.pop_back();
        retired_org = loaded->OrgID().empty() ? org : loaded->OrgID();
      }
    }
  }

  // Keys added now are appended to those recorded earlier, each once: A, B on file and B, C added
  // give A, B, C. Dropping the earlier ones would make off leave them in the settings.
  std::vector<std::string> keys = cred.SettingsKeys();
  for (const auto& k : merged->added) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  cred.Members()["claude_settings_keys"] = jsonStrings(keys);

  // Takes back only what this run minted. A reused credential stays, because settings written by
  // an earlier run may still depend on it.
  auto undo_mint = [&] {
    if (!minted) return;
    (void)::unlink(cred_path.c_str());
    revokeQuietly(stop, base, org, minted_id);
  };
  // Saved before the settings are written: the credential carries the list of added keys, so if
  // the run is cut off between the two writes, off can still find them.
  if (lib::Error e = velmoratelemetry::SaveCredential(cred_path, cred)) {
    undo_mint();
    return lib::WrapWith("save " + cred_path, e);
  }
  // When the merge changed nothing, the settings file is not rewritten and no backup is made.
  if (changed) {
    if (lib::Error e = writeTelemetrySettings(settings_path, old_settings, new_settings)) {
      undo_mint();
      return e;
    }
  }
  // Left until both files are written, so a failure above does not withdraw the old credential.
  // The id comparison keeps the new credential from being revoked if Velmora answered with the
  // same id.
  if (!retired_id.empty() && retired_id != minted_id) revokeQuietly(stop, retired_base, retired_org, retired_id);
  unlock();
  unlock = nullptr;

  std::string access;
  // A reused credential comes from a file, so the value's type is checked before it is read as a
  // string.
  if (auto it = cred.Members().find("access_token"); it != cred.Members().end() && it->second.is_string()) {
    access = it->second.get<std::string>();
  }
  if (!access.empty()) {
    // The fetch cannot undo the setup: a refusal with 402 or 403 gives a warning, and other errors
    // are passed over.
    lib::Error e = velmoratelemetry::FetchArm(stop, ops.http_client(), base, access,
                                              velmoratelemetry::ArmPath(*home), velmoratelemetry::SystemSeconds());
    int status = velmoratelemetry::HTTPStatusOf(e);
    if (status == 402 || status == 403) {
      renderDocAlways({ui::Outcome{ui::Level::Warn, "Velmora refused the credential for telemetry",
                                   "no Velmora seat? Nothing is recorded until that is fixed"}});
    }
  }

  // The agents are set up outside the credential lock (Codex's check may take 20 s, and
  // the headers helper must not wait on it); only those that now send are recorded,
  // so that off undoes exactly them.
  agentsConfigured agents;
  if (!chosen->empty()) agents = configureAgents(*home, *chosen);
  if (!agents.ids.empty()) {
    // The agents are already configured at this point, so a failed record becomes a warning in the
    // report and not an error for the whole run.
    if (lib::Error e = recordAgents(stop, cred_path, agents.ids)) {
      agents.blocks.push_back(ui::Outcome{ui::Level::Warn, "The agents above are not recorded in the credential",
                                          "telemetry off will not undo them: " + ui::SafeErr(e)});
    }
  }

  ui::Doc doc;
  // The second title is reached when the credential and settings were already in place and the run
  // only set up agents.
  doc.Add(ui::Outcome{ui::Level::OK, needs_consent ? "Token telemetry is on" : "Token telemetry is already on", ""});
  ui::Section s;
  s.rows.push_back(ui::Row{.label = "credential", .value = cred_path, .path = true});
  s.rows.push_back(ui::Row{.label = "settings", .value = settings_path, .path = true});
  doc.Add(s);
  for (auto& b : agents.blocks) doc.Add(std::move(b));
  if (!agents.ids.empty()) doc.Add(ui::Hint{"Those agents send only while the proxy runs."});
  doc.Add(ui::Hint{"Restart Claude Code to start sending."});
  ui::TryList t;
  if (!agents.ids.empty()) t.items.push_back({"tessarin velmora telemetry proxy", "leave running for the agents above"});
  t.items.push_back({"tessarin velmora telemetry status", "check it is sending"});
  t.items.push_back({"tessarin velmora telemetry off", "stop any time"});
  doc.Add(t);
  return ui::renderDoc(doc);
}

std::unique_ptr<lib::cmd::Command> newTelemetryOnCmd() {
  // Shared with the run function below, because the flag is parsed and read after this function
  // has returned.
  auto yes = std::make_shared<bool>(false);
  auto c = std::make_unique<lib::cmd::Command>("on", "Turn on Claude Code token telemetry");
  c->long_help =
      "Asks first, then creates a Velmora credential that can only write your own token\n"
      "counts (scope mcp:telemetry, expires after 90 days unused), saves it to\n"
      "~/.config/velmora/telemetry.json (0600), and adds the telemetry settings and\n"
      "otelHeadersHelper to ~/.claude/settings.json, keeping your other settings and backing\n"
      "the file up once to settings.json.bak-velmora. Running it again changes nothing. It\n"
      "refuses when your settings already export telemetry elsewhere.\n"
      "\n"
      "Needs a sign-in, network access and you at a terminal.";
  c->example =
      "  tessarin velmora telemetry on\n  tessarin velmora telemetry on --yes\n"
      "  tessarin velmora telemetry on --agents codex,gemini";
  c->args = lib::cmd::NoArgs();
  c->LocalFlagsOwn().Bool(yes.get(), "yes", "y", false, "Agree without the question (you have read what is sent)");
  c->LocalFlagsOwn().String(&agentsFlag(), "agents", "", "", agentsFlagHelp());
  c->run = [yes](lib::cmd::Command& cmd, const lib::cmd::Args&) -> lib::Error {
    if (lib::Error e = rejectJSON(cmd)) return e;
    lib::InterruptWatcher interrupt;
    return runTelemetryOn(interrupt.Token(), *yes);
  };
  return c;
}

}  // namespace velmoracmd
