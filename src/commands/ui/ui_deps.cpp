/*
 * Prepares what the full-screen interface starts from: the form defaults, read from the command
 * tree's flags and the project's mock settings, and the record of callbacks through which the
 * screens do their work. The defaults are taken first and handed to the record, which keeps its
 * own copy and answers later requests from it. The session's organisation is the exception: it
 * lives here behind a mutex and is read afresh on each request. It has to be set before the
 * defaults are taken for the first copy to hold it.
 */
#include "commands/ui/ui_deps.h"
#include "commands/ui/ui_orvi.h"

#include "commands/ui/ui_mock.h"

#include <charconv>
#include <map>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "auth/fresh_claims.h"
#include "buildinfo/buildinfo.h"
#include "cli/tui_glue.h"
#include "commands/ui/ui_firstrun.h"
#include "commands/ui/ui_info.h"
#include "commands/ui/ui_install.h"
#include "commands/ui/ui_local.h"
#include "commands/ui/ui_login.h"
#include "commands/ui/ui_platform.h"
#include "commands/ui/ui_record.h"
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_update.h"
#include "config/config.h"
#include "lib/text.h"
#include "proc/browser.h"

namespace uicmd {

namespace {

// The command at `path` (words below the root); nullptr when it is not in the tree.
lib::cmd::Command* commandAt(lib::cmd::Command& root, std::initializer_list<const char*> path) {
  // Goes down one level per word: {"mock", "start"} finds mock among the root's children, then
  // start among those of mock. An empty path gives the root itself.
  lib::cmd::Command* at = &root;
  for (const char* word : path) {
    lib::cmd::Command* next = nullptr;
    for (lib::cmd::Command* sub : at->Commands()) {
      if (sub->NameView() == word) {
        next = sub;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

// Finds flags by command path and turns their text into the types the forms use. A command or flag
// that is not in the tree yields a fallback, zero or false, so a partial tree can still be read.
struct Reader {
  explicit Reader(lib::cmd::Command& r) : root(r) {}
  lib::cmd::Command& root;
  // Each command's whole flag set (its own and its ancestors') is gathered once: the
  // defaults read some sixty flags of a dozen commands while the interface opens.
  mutable std::map<lib::cmd::Command*, lib::cmd::FlagSet> sets;
  // The flag `name` of the command at `path`; nullptr when the command or the flag is
  // not in the tree.
  lib::cmd::Flag* flag(std::initializer_list<const char*> path, const char* name) const {
    lib::cmd::Command* at = commandAt(root, path);
    if (at == nullptr) return nullptr;
    auto it = sets.find(at);
    // The map keeps the gathered set, and a std::map entry does not move when others are added, so
    // the set found here stays in place while the reader lives.
    if (it == sets.end()) it = sets.emplace(at, at->Flags()).first;
    return it->second.Lookup(name);
  }
  std::string text(std::initializer_list<const char*> path, const char* name, std::string fallback = {}) const {
    lib::cmd::Flag* f = flag(path, name);
    // The fallback covers a missing flag or one without a value getter. A flag whose value is the
    // empty string returns that empty string.
    return f && f->value ? f->value() : fallback;
  }
  std::int64_t integer(std::initializer_list<const char*> path, const char* name, std::int64_t fallback = 0) const {
    std::string v = text(path, name);
    // Here an empty value also takes the fallback; text that does not start with a number becomes
    // 0 through strtoll.
    if (v.empty()) return fallback;
    return std::strtoll(v.c_str(), nullptr, 10);
  }
  bool boolean(std::initializer_list<const char*> path, const char* name) const {
    return text(path, name) == "true";
  }
  bool given(std::initializer_list<const char*> path, const char* name) const {
    lib::cmd::Flag* f = flag(path, name);
    return f != nullptr && f->changed;
  }
  // The value only when it was given on this process's command line for that command.
  std::int64_t explicitInteger(std::initializer_list<const char*> path, const char* name) const {
    lib::cmd::Flag* f = flag(path, name);
    // 0 stands for "not given", so the option's own default never reaches the form: an untouched
    // web-port of 8790 yields 0, while one given as 9100 yields 9100.
    if (f == nullptr || !f->changed || !f->value) return 0;
    return std::strtoll(f->value().c_str(), nullptr, 10);
  }
};

// The mutex and the string are function-local statics, so each is built on first use, whichever
// caller comes first. Whoever touches orgValue() must hold this mutex.
std::mutex& orgMu() {
  static std::mutex mu;
  return mu;
}
std::string& orgValue() {
  static std::string org;
  return org;
}

}  // namespace

std::string SessionOrg() {
  std::lock_guard lock(orgMu());
  // The copy is made before the lock is released, so the caller's string is unaffected by a later
  // switch.
  return orgValue();
}

void SetSessionOrg(std::string org) {
  std::lock_guard lock(orgMu());
  orgValue() = std::move(org);
}

std::string speedIfExplicit(double speed) {
  // 0 and 1 are left out of the form, so they show as an empty field.
  if (speed == 0 || speed == 1) return {};
  // The shortest digits that read back to the same number; plain notation for decimal
  // exponents from -4 to 5, else the exponent form ("1e+06").
  char buf[64];
  // The scientific form is written first because it shows the exponent: 100000 gives "1e+05" and
  // 0.25 gives "2.5e-01".
  auto sci = std::to_chars(buf, buf + sizeof buf, speed, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  auto e = text.find('e');
  // atoi accepts the sign and the leading zero, so "+06" is 6 and "-01" is -1. Infinity and NaN
  // have no "e" and count as exponent 0.
  int exp = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return text;
  // `text` holds its own copy, so the buffer can be used again. 100000 has exponent 5 and comes
  // out in plain digits; 1000000 has 6 and has already returned as "1e+06".
  auto fixed = std::to_chars(buf, buf + sizeof buf, speed, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Works in three steps: the project's mock settings are stored, every form is filled from the
// flags, and the settings then replace the mock values whose flags were not given. The last step
// has to follow the flag reads, which would otherwise overwrite it.
tui::Defaults tuiDefaults(lib::cmd::Command& root, const std::optional<config::ProjectConfig>& project) {
  Reader r{root};
  tui::Defaults d;
  if (project && project->mock) {
    const config::MockConfig& mc = *project->mock;
    // An absent or blank setting becomes the empty string, which the last step treats as not set.
    // In the same way a missing port becomes 0.
    auto text = [](const std::optional<std::string>& v) { return v ? std::string(lib::TrimSpace(*v)) : std::string(); };
    d.ProjectMock.Host = text(mc.host);
    d.ProjectMock.Scenario = text(mc.scenario);
    d.ProjectMock.Vendor = text(mc.vendor);
    d.ProjectMock.Port = mc.port.value_or(0);
  }
  d.Install.Version = r.text({"install"}, "version");
  d.Install.Channel = r.text({"install"}, "channel");
  d.Install.Platform = r.text({"install"}, "platform");
  d.Install.Variant = r.text({"install"}, "variant");
  d.Install.Project = r.text({"install"}, "project-dir");
  d.Install.CacheDir = r.text({"install"}, "cache-dir");
  d.Sync.Project = r.text({"sync"}, "project-dir");

  d.Mock.Scenario = r.text({"mock", "start"}, "scenario");
  d.Mock.Vendor = r.text({"mock", "start"}, "vendor");
  d.Mock.Web = r.boolean({"mock", "start"}, "web");
  d.Mock.Host = r.text({"mock", "start"}, "host");
  d.Mock.Port = r.integer({"mock", "start"}, "port");
  d.Mock.Duration = r.text({"mock", "start"}, "duration");
  // A zero duration is shown as an empty field.
  if (d.Mock.Duration == "0s") d.Mock.Duration.clear();
  d.Mock.Rate = r.text({"mock", "start"}, "rate");
  // The seed and the web port count only when given on the command line; the local form below
  // takes its web port from the flag's current value instead.
  d.Mock.Seed = r.explicitInteger({"mock", "start"}, "seed");
  d.Mock.Out = r.text({"mock", "start"}, "out");
  d.Mock.WebPort = r.explicitInteger({"mock", "start"}, "web-port");

  d.Local.Host = r.text({"local"}, "host");
  d.Local.Port = r.integer({"local"}, "port");
  d.Local.HTTPS = r.boolean({"local"}, "https");
  d.Local.Web = r.boolean({"local"}, "web");
  d.Local.WebPort = r.integer({"local"}, "web-port");
  d.Local.HTTPSPort = r.integer({"local"}, "https-port");
  d.Local.Domain = r.text({"local"}, "domain");
  d.Local.APIKey = r.text({"local"}, "api-key");
  d.Local.HMACSecret = r.text({"local"}, "hmac-secret");
  d.Local.DataDir = r.text({"local"}, "data-dir");

  d.Receiver.Host = r.text({"receiver"}, "host");
  d.Receiver.Port = r.integer({"receiver"}, "port");
  d.Receiver.Format = r.text({"receiver"}, "output-format");
  d.Receiver.Token = r.text({"receiver"}, "token");
  d.Receiver.Out = r.text({"receiver"}, "out");
  d.Receiver.Gzip = r.boolean({"receiver"}, "gzip");

  d.Doctor.Host = r.text({"doctor"}, "host");
  d.Doctor.Port = r.integer({"doctor"}, "port");
  d.Doctor.Project = r.text({"doctor"}, "project");
  d.Doctor.Online = r.boolean({"doctor"}, "online");

  d.Usage.Period = r.text({"usage"}, "period");
  d.Usage.Org = SessionOrg();

  d.Login.NoBrowser = r.boolean({"login"}, "no-browser");
  d.Login.AuthURL = r.text({"login"}, "auth-url");
  d.Login.ClientID = r.text({"login"}, "client-id");
  d.Logout.Revoke = r.boolean({"logout"}, "revoke");
  d.Update.Force = r.boolean({"update"}, "force");

  d.Orvi.Persona = r.text({"orvi", "chat"}, "persona");
  d.Orvi.Mode = r.text({"orvi", "chat"}, "mode");
  d.Orvi.Model = r.text({"orvi", "chat"}, "model");
  d.Orvi.Session = r.text({"orvi", "chat"}, "session");

  d.Record.Scenario = r.text({"mock", "record"}, "scenario");
  d.Record.Duration = r.text({"mock", "record"}, "duration");
  d.Record.Out = r.text({"mock", "record"}, "out");
  d.Record.Seed = r.explicitInteger({"mock", "record"}, "seed");
  d.Record.Rate = r.text({"mock", "record"}, "rate");
  d.Record.Vendor = r.text({"mock", "record"}, "vendor");

  d.Replay.In = r.text({"mock", "replay"}, "in");
  std::string speed = r.text({"mock", "replay"}, "speed");
  // An unset speed stays empty, "1" also becomes empty, and "2" stays "2".
  d.Replay.Speed = speed.empty() ? std::string() : speedIfExplicit(std::strtod(speed.c_str(), nullptr));
  d.Replay.Loop = r.boolean({"mock", "replay"}, "loop");
  d.Replay.Host = r.text({"mock", "replay"}, "host");
  d.Replay.Port = r.integer({"mock", "replay"}, "port");

  d.Cleanup.RemoveCerts = r.boolean({"local", "cleanup"}, "remove-certs");
  d.RuntimeInstall.From = r.text({"runtime", "install"}, "from");
  d.RuntimeInstall.Project = r.text({"runtime", "install"}, "project");
  d.RuntimeUpgrade.Project = r.text({"runtime", "upgrade"}, "project");
  d.RuntimeUpgrade.Platform = r.text({"runtime", "upgrade"}, "platform");

  // The settings each mock command reads, where its flag was not given.
  const tui::MockSettings& pm = d.ProjectMock;
  // Copies a setting only when it has text and this very command's flag was not given. With vendor
  // garmin in the project and no flag, garmin replaces the flag's default.
  auto take = [&r](std::initializer_list<const char*> path, const char* flag, std::string& into, const std::string& v) {
    if (!v.empty() && !r.given(path, flag)) into = v;
  };
  take({"mock", "start"}, "host", d.Mock.Host, pm.Host);
  take({"mock", "start"}, "scenario", d.Mock.Scenario, pm.Scenario);
  take({"mock", "start"}, "vendor", d.Mock.Vendor, pm.Vendor);
  if (pm.Port != 0 && !r.given({"mock", "start"}, "port")) d.Mock.Port = pm.Port;
  take({"mock", "record"}, "scenario", d.Record.Scenario, pm.Scenario);
  take({"mock", "record"}, "vendor", d.Record.Vendor, pm.Vendor);
  take({"mock", "replay"}, "host", d.Replay.Host, pm.Host);
  // Replay checks its own port flag, so a port given to mock start does not keep the project's
  // port out of this form.
  if (pm.Port != 0 && !r.given({"mock", "replay"}, "port")) d.Replay.Port = pm.Port;
  return d;
}

// Fills the record mostly with plain functions; the lambdas adapt a signature or hold state. The
// tree's flags are not read here, only `defaults`.
tui::Deps buildTUIDeps(const tui::Defaults& defaults) {
  tui::Deps d;
  const buildinfo::Info& b = buildinfo::Get();
  d.Version = b.version;
  d.Commit = b.commit;
  d.RefreshClaims = [](tui::Ctx stop) { return auth::ensureFreshClaims(stop); };
  // The organisation follows a switch made after the interface opened.
  d.Defaults = [defaults] {
    // The lambda holds `defaults` by value, so it works after the caller's object is gone. Each
    // call changes a fresh copy and leaves the captured one as it was.
    tui::Defaults now = defaults;
    now.Usage.Org = SessionOrg();
    return now;
  };
  d.MockEndpoints = [](const std::string& address) {
    cli::mockStreamURLs u = cli::tuiMockEndpoints(address);
    return tui::MockEndpointURLs{u.ws, u.sse, u.udp};
  };
  d.OpenBrowser = [](const std::string& url) -> lib::Error {
    // A default stop_token can never signal a stop, so this call cannot be cancelled through it.
    proc::openBrowser(url, std::stop_token{});
    return {};
  };
  d.ListScenarios = tuiListScenarios;
  d.DescribeScenario = tuiDescribeScenario;
  d.StartMock = tuiStartMock;
  d.StartLocal = tuiStartLocal;
  d.StartReceiver = tuiStartReceiver;
  d.LocalCleanup = tuiLocalCleanup;
  d.ConnectSnippets = tuiConnectSnippets;
  d.NoBrowser = defaults.Login.NoBrowser;
  // Does nothing on this system: the notice in the footer is the announcement.
  d.NotifyDesktop = [](const std::string&, const std::string&) {};
  d.UpdateCheck = tuiUpdateCheck;
  d.CheckUpdateNotice = tuiCheckUpdateNotice;
  d.UpdateApply = tuiUpdateApply;
  d.UpdateRollback = tuiUpdateRollback;
  // The explain callbacks arrive through a hook that building the command tree fills. Without a
  // tree the hook may be empty, and calling it unchecked would throw.
  if (cli::TUIExplainGlue()) cli::TUIExplainGlue()(d);
  d.OrviChat = tuiOrviChat;
  d.OrviHasCredential = tuiOrviHasCredential;
  d.OrviSaveCredential = tuiOrviSaveCredential;
  d.OrviForgetCredential = tuiOrviForgetCredential;
  d.OrviPersonaShow = tuiOrviPersonaShow;
  d.OrviSessionShow = tuiOrviSessionShow;
  d.OrviPersonas = tuiOrviPersonas;
  d.OrviVersion = tuiOrviVersion;
  d.OrgList = tuiOrgList;
  d.ProjectList = tuiProjectList;
  d.APIKeyList = tuiAPIKeyList;
  d.PlatformRemove = tuiPlatformRemove;
  d.SwitchOrg = tuiSwitchOrg;
  d.Status = tuiStatus;
  d.Install = tuiInstall;
  d.Sync = tuiSync;
  d.RuntimeInstall = tuiRuntimeInstall;
  d.RuntimeUpgrade = tuiRuntimeUpgrade;
  d.RuntimeCurrent = tuiRuntimeCurrent;
  d.Login = tuiLogin;
  d.Overview = tuiOverview;
  d.MarkMilestone = saveMilestone;
  d.Record = tuiRecord;
  d.Replay = tuiReplay;
  d.Logout = tuiLogout;
  d.Doctor = tuiDoctor;
  d.Appearance = tuiAppearance;
  d.SaveAppearance = tuiSaveAppearance;
  d.Usage = tuiUsage;
  d.Whoami = tuiWhoami;
  d.Env = tuiEnv;
  d.ConfigShow = tuiConfigShow;
  d.ConfigPath = tuiConfigPath;
  d.ShowVersion = tuiVersion;
  d.MCPInfo = tuiMCPInfo;
  d.AuthStatus = tuiAuthStatus;
  // Runs last, on a record whose fields above are already set.
  addSectionDeps(d);
  return d;
}

}  // namespace uicmd
