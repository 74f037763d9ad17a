#include "commands/ui/ui_info.h"

#include <optional>
#include <vector>

#include "account/auth_docs.h"
#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "buildinfo/buildinfo.h"
#include "buildinfo/version_doc.h"
#include "cli/prerun.h"
#include "cli/tui_jumps.h"
#include "cli/tui_runner.h"
#include "commands/ui/ui_platform.h"
#include "config/config.h"
#include "doctor/doctor.h"
#include "lib/cmd.h"
#include "lib/deadline.h"
#include "lib/json.h"
#include "lib/text.h"
#include "mcp/mcp_doc.h"
#include "platform/platform_orgnames.h"
#include "platform/usage_report.h"
#include "ui/redact.h"
#include "workspace/config_doc.h"
#include "workspace/config_show.h"
#include "workspace/env_doc.h"
#include "workspace/env_info.h"

namespace uicmd {

tui::Status tuiStatus() {
  tui::Status st;
  st.Version = buildinfo::Get().version;
  st.Commit = buildinfo::Get().commit;
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.HasValidOrRefreshableSession()) return st;
  st.LoggedIn = true;
  lib::Deadline limit(std::chrono::seconds(5));
  auto info = m.GetUserInfo(limit.Token());
  if (!info) {
    if (auth::SessionEnded(info.error())) {
      st.LoggedIn = false;
      st.SessionEnded = true;
    }
    return st;
  }
  st.Email = info->Email.empty() ? info->Name : info->Email;
  st.Org = info->OrgID;
  st.OrgName = platform::displayOrgName(info->OrgName, info->OrgID);
  st.Plan = info->OrgTier;
  return st;
}

lib::Error tuiLogout(tui::Ctx ctx, const tui::LogoutOpts& opts) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.HasValidOrRefreshableSession()) return {};
  return m.Logout(ctx, opts.Revoke);
}

tui::ActionResult tuiDoctor(tui::Ctx, const tui::DoctorOpts& opts) {
  // The four values go to the collection itself: no option variable is swapped, so the
  // doctor card and the overview need no shared lock.
  std::string host(lib::TrimSpace(opts.Host));
  if (host.empty()) host = "127.0.0.1";
  int port = opts.Port == 0 ? 8787 : static_cast<int>(opts.Port);
  doctor::doctorState st = doctor::collectDoctorStateFor(host, port, opts.Project, opts.Online, cli::CurrentSettings().project_path);
  tui::ActionResult r = makeCard("Doctor", st.summary.errors == 0);
  r.Doc = doctor::doctorDoc(st, false);
  auto fixes = doctor::orderedFixes(st.checks);
  if (!fixes.empty()) r.Goto = cli::tuiHint(fixes.front().fix->command).second;
  return r;
}

std::string appearanceOverride(const std::string& key, const std::string& source, const std::string& from) {
  if (source == "env" || source == "flag") return from + " sets " + key + " for this session";
  if (source == "project") return "this project's config sets " + key;
  return {};
}

tui::Appearance tuiAppearance() { return appearanceFrom(cli::collectConfigShow()); }

tui::Appearance appearanceFrom(const workspace::configShowJSON& c) {
  tui::Appearance a;
  if (c.theme) {
    a.Theme = c.theme->value;
    a.ThemeFrom = c.theme->source;
  }
  if (c.mode) {
    a.Mode = c.mode->value;
    a.ModeFrom = c.mode->source;
  }
  a.Motion = c.motion.value;
  a.MotionFrom = c.motion.source;
  a.UserPath = c.user_config_path;
  std::vector<std::tuple<std::string, std::optional<workspace::resolvedSetting>>> keys = {
      {"theme", c.theme}, {"mode", c.mode}, {"motion", c.motion}};
  for (const auto& [key, set] : keys) {
    if (!set) continue;
    a.Override = appearanceOverride(key, set->source, set->from);
    if (!a.Override.empty()) break;
  }
  return a;
}

lib::Result<std::string> tuiSaveAppearance(const tui::Appearance& a) {
  // Only the keys given are written; the file keeps what it has for the others, and a
  // value this session took from the environment or a flag is never copied into it.
  const std::pair<const char*, const std::string*> keys[] = {{"theme", &a.Theme}, {"mode", &a.Mode}, {"motion", &a.Motion}};
  bool any = false;
  for (const auto& [key, value] : keys) any = any || !value->empty();
  if (!any) return config::UserConfigPath();
  config::Saved s = config::EditUserConfig([&keys](config::Mapping& root) {
    config::Mapping ui = root.EnsureChild("ui");
    for (const auto& [key, value] : keys) {
      if (!value->empty()) ui.SetString(key, *value);
    }
  });
  if (s.error) return lib::Fail(s.error);
  // Later cards and in-process commands see what was saved.
  cli::withRunnerLock([] { cli::reloadUserSettings(); });
  return s.path;
}

lib::cmd::Command* treeCommand(std::initializer_list<const char*> words) {
  lib::cmd::Command* root = cli::RootCommand();
  if (root == nullptr) return nullptr;
  lib::cmd::Args path;
  for (const char* w : words) path.emplace_back(w);
  auto found = root->Find(path);
  if (found.cmd == nullptr || !found.rest.empty() || found.cmd == root) return nullptr;
  return found.cmd;
}

runFlags::~runFlags() {
  // Newest first, so a flag set twice ends as it was before the first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    (void)it->flag->set(it->value);
    it->flag->changed = it->changed;
  }
}

lib::Error runFlags::Set(lib::cmd::Flag& f, const std::string& value, bool changed) {
  saved_.push_back({&f, f.value(), f.changed});
  if (lib::Error e = f.set(value)) return e;
  f.changed = changed;
  return {};
}

tui::ActionResult treeCard(tui::Ctx ctx, const std::string& title, std::initializer_list<const char*> words,
                           std::initializer_list<std::pair<const char*, std::string>> flags) {
  flagValues wanted;
  for (const auto& [name, value] : flags) wanted.emplace_back(name, value);
  return treeRun(ctx, title, words, std::move(wanted), {});
}

tui::ActionResult treeRun(tui::Ctx ctx, const std::string& title, std::initializer_list<const char*> words,
                          flagValues wanted, const tui::LineFn& on_line, lib::cmd::Args args) {
  lib::cmd::Command* cmd = treeCommand(words);
  if (cmd == nullptr) return makeCard(title, false, title + " is not available");
  return cli::tuiRunCommandActionOn(*cmd, title, ctx, on_line, [wanted, args](lib::cmd::Command& c) -> lib::Error {
    // The flags hold the interface's values only for this run, under the runner's lock.
    lib::cmd::FlagSet fs = c.Flags();
    runFlags put_back;
    for (const auto& [name, value] : wanted) {
      lib::cmd::Flag* f = fs.Lookup(name);
      if (f == nullptr || !f->value || !f->set) continue;
      if (lib::Error e = put_back.Set(*f, value)) return e;
    }
    if (!c.run) return {};
    // The command's own check of its arguments, as on the command line.
    if (c.args) {
      if (lib::Error e = c.args(c, args)) return e;
    }
    return c.run(c, args);
  });
}

tui::ActionResult tuiUsage(tui::Ctx ctx, const tui::UsageOpts& opts) {
  const std::string title = "Usage & plan";
  // The sign-in and the billing API share the base: nothing goes out over plain http.
  if (lib::Error e = auth::requireSecureBase(config::APIURL())) return cli::tuiErrorResult(title, e, "");
  // The session's organisation (after a switch, the switched one) is the one asked for.
  lib::Deadline limit(ctx, std::chrono::seconds(45));
  auto rep = platform::fetchUsageReport(limit.Token(), std::string(lib::TrimSpace(opts.Org)),
                                   std::string(lib::TrimSpace(opts.Period)));
  if (!rep) return cli::tuiErrorResult(title, rep.error(), "");
  tui::ActionResult r = makeCard(title, true);
  r.Doc = platform::usageDoc(rep->doc);
  r.Data = lib::json::Dump(rep->json, lib::json::kIndented);
  return r;
}
tui::ActionResult tuiWhoami(tui::Ctx ctx) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.HasValidOrRefreshableSession()) {
    tui::ActionResult r = makeCard("Whoami", false, "Not signed in.");
    r.Hint = "Sign in, then try again.";
    r.Goto = "login";
    return r;
  }
  // The identity comes from the token's claims; a refresh may go out first, held to the
  // HTTP client's limits and 30 s in all.
  lib::Deadline limit(ctx, std::chrono::seconds(30));
  auto info = m.GetUserInfo(limit.Token());
  if (!info) return makeCard("Whoami", false, ui::SafeErr(info.error()));
  tui::ActionResult r = makeCard("Whoami", true);
  r.Doc = account::whoamiDoc(*info, false);
  return r;
}
namespace {

std::string envProjectDir() {
  // The env command's --project-dir value, as the command would read it; "." when the
  // tree has no env command or the value is blank.
  std::string dir;
  if (lib::cmd::Command* env = treeCommand({"env"})) {
    lib::cmd::FlagSet fs = env->Flags();
    if (lib::cmd::Flag* f = fs.Lookup("project-dir"); f != nullptr && f->value) dir = f->value();
  }
  if (lib::TrimSpace(dir).empty()) return ".";
  return dir;
}

}  // namespace

tui::ActionResult tuiEnv(tui::Ctx) {
  tui::ActionResult r = makeCard("Env", true);
  r.Doc = workspace::envDoc(workspace::collectEnvInfo(envProjectDir()));
  return r;
}
tui::ActionResult tuiConfigShow(tui::Ctx) {
  tui::ActionResult r = makeCard("Config", true);
  r.Doc = workspace::configDoc(cli::collectConfigShow());
  return r;
}
tui::ActionResult tuiConfigPath(tui::Ctx ctx) { return treeCard(ctx, "Config path", {"config", "path"}); }
tui::ActionResult tuiVersion(tui::Ctx) {
  tui::ActionResult r = makeCard("Version", true);
  r.Doc = buildinfo::versionDoc();
  return r;
}
tui::ActionResult tuiMCPInfo(tui::Ctx) {
  std::optional<ui::Doc> doc = mcp::programMCPDoc();
  if (!doc) return makeCard("MCP", false, "MCP is not available");
  tui::ActionResult r = makeCard("MCP", true);
  r.Doc = std::move(*doc);
  return r;
}
tui::ActionResult tuiAuthStatus(tui::Ctx) {
  // A load failure is part of the status the document shows, not a failure of the card.
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auth::LoadStatus st;
  auto loaded = m.LoadWithStatus(st);
  std::optional<auth::StoredTokens> tokens;
  if (loaded) tokens = *loaded;
  tui::ActionResult r = makeCard("Auth status", true);
  r.Doc = account::authStatusDoc(tokens, st);
  r.Goto = "authrefresh";
  return r;
}

}  // namespace uicmd
