// What a submitted flow form starts: the services, sign-in and sign-out, the option
// actions, install and sync, and the Orvi credential step.
#include <string>
#include <vector>

#include "tui/form.h"

namespace tui {

namespace {

// Builds the tail of the install title. An empty list gives an empty string, and the separator
// goes in front of every argument but the first, so nothing trails.
std::string joinedArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out;
}

// The title and the options record reach this function finished: submitForm builds both from the
// open form as call arguments, which are evaluated before the dropForm here. Reading the form
// after that call would find it closed. The runner name goes to the job, while the title, which
// may carry a scenario, goes to the action card.
template <class Opts>
Cmd startOpts(Model& m, const std::string& runner, const std::string& title, int back, const OptsFn<Opts>& fn,
              const Opts& o) {
  dropForm(m);
  auto [job, cancel] = runOptsAction<Opts>(runner, fn, o);
  return startCancellableAction(m, title, back, std::move(job), std::move(cancel));
}

// Install and sync never run twice at a time: one still running or winding down refuses.
bool downloadBusy(const Model& m) { return m.act.downloadWinding != 0 || (m.act.actionBusy && m.act.actionRerun); }

constexpr const char* kStillStopping = "The last install or sync is still stopping. Try again in a moment.";

// Needs an open form. Blank fields, which include ones holding spaces because Str trims, set the
// form's message and return without closing it, so the user can go on typing.
Cmd orviCredentialStep(Model& m) {
  form& f = *m.forms.form;
  // Copies, not references, because the values are still needed after the form they come from is
  // dropped.
  const std::string key = f.Str("apikey"), secret = f.Str("secret");
  if (key.empty() || secret.empty()) {
    f.err = "Both the API key and the signing secret are needed.";
    return {};
  }
  // The session takes the credential before any attempt to save it, so a failed save costs
  // persistence but not the chat.
  m.orvi.orviAPIKey = key;
  m.orvi.orviSecret = secret;
  std::string note;
  // Saving needs both the user's tick and the service; without either, the key stays in the model
  // and no note is written.
  if (f.Bool("remember") && m.deps().OrviSaveCredential) {
    // The result is an error or the name of the place used. "keyring" picks the keyring note, and
    // any other name picks the encrypted-file note.
    auto where = m.deps().OrviSaveCredential(key, secret);
    if (!where)
      note = "Couldn't save the key (" + where.error().Message() + "); it is kept for this session only.";
    else if (*where == "keyring")
      note = "Saved in the system keyring. /forget removes it.";
    else
      note = "No system keyring here: saved encrypted in ~/.tessarin (owner-only). /forget removes it.";
  }
  dropForm(m);
  // With a key held the chat opens on a fresh history; the saving note waits there.
  Cmd c = openOrvi(m);
  // Must follow openOrvi: a note pushed earlier would go into the history that the opening
  // replaces.
  if (!note.empty()) m.orvi.orviTurns.push_back({"info", note});
  return c;
}

}  // namespace

// Clears what an earlier attempt left, so its URL, code or error does not show beside the new one.
Cmd startSignIn(Model& m, const LoginOpts& o) {
  m.nav.view = kLogin;
  m.login.loginURL.clear();
  m.login.loginCode.clear();
  m.login.loginErr.clear();
  m.login.loginCopied.clear();
  m.login.loginDone = false;
  m.login.loginBusy = true;
  // Raised before startLogin, which receives the new number, so two attempts never run under the
  // same one.
  ++m.login.loginGen;
  auto [job, cancel] = startLogin(m.deps(), o, m.login.loginGen);
  m.login.loginCancel = std::move(cancel);
  // The sign-in job and the spinner's first tick are handed over together, so the view can move
  // while the job waits.
  return termui::Batch(toCmd(std::move(job)), m.look.spin.Tick());
}

Cmd startSignOut(Model& m, bool revoke) {
  // Copied into the closure, so the job calls its own copy of the service and needs no access to
  // the model while it runs.
  auto logout = m.deps().Logout;
  LogoutOpts o;
  o.Revoke = revoke;
  std::function<lib::Error(Ctx)> fn = [logout, o](Ctx c) -> lib::Error {
    // An unset service is turned into an ordinary error here; calling an empty std::function would
    // throw inside the job.
    if (!logout) return lib::Err("sign-out is not available");
    return logout(c, o);
  };
  return startActionBack(m, "Sign out", kHome, runAction("Sign out", std::move(fn)));
}

// Refuses before dropForm, so when another download is busy the form stays open with its values
// and the notice tells the user to try again.
Cmd runInstall(Model& m, const std::string& title, const InstallOpts& o) {
  if (downloadBusy(m)) {
    m.nav.notice = kStillStopping;
    return {};
  }
  dropForm(m);
  auto [job, cancel] = runOptsAction<InstallOpts>(title, m.deps().Install, o);
  Cmd c = startCancellableAction(m, title, kInstallHub, std::move(job), std::move(cancel));
  // The step that repeats the install holds copies of the title and options, since the form is
  // gone by then. It goes through runInstall again, so the busy check applies to the repeat too
  // and a fresh step is stored for the next one. It is stored after the start, and its presence is
  // also what lets downloadBusy tell a download from other busy actions.
  m.act.actionRerun = std::make_shared<const ModelStep>([title, o](Model next) {
    Cmd again = runInstall(next, title, o);
    return std::pair<Model, Cmd>(std::move(next), std::move(again));
  });
  return c;
}

// Keeps the same order as runInstall: busy check, drop, start, then the repeat step. The lock-file
// check is made in submitForm, so a repeat, which calls this function directly, does not go
// through it.
Cmd runSync(Model& m, const std::string& project) {
  if (downloadBusy(m)) {
    m.nav.notice = kStillStopping;
    return {};
  }
  dropForm(m);
  SyncOpts o;
  o.Project = project;
  auto [job, cancel] = runOptsAction<SyncOpts>("Sync", m.deps().Sync, o);
  Cmd c = startCancellableAction(m, "Sync", kHome, std::move(job), std::move(cancel));
  m.act.actionRerun = std::make_shared<const ModelStep>([project](Model next) {
    Cmd again = runSync(next, project);
    return std::pair<Model, Cmd>(std::move(next), std::move(again));
  });
  return c;
}

// ---- The option records of the open form ----------------------------------------------------

MockStartOpts mockOptsOf(const Model& m) {
  const form& f = *m.forms.form;
  MockStartOpts o;
  // The scenario was picked before the form opened and has no row in it, so it comes from the
  // model.
  o.Scenario = m.mock.mockScenario;
  o.Vendor = f.Str("vendor");
  o.Web = f.Bool("web");
  o.Duration = f.Str("duration");
  o.Rate = f.Str("rate");
  o.Host = f.Str("host");
  // A blank port reads as 0 through the fallback. A typed 0 does not get this far where
  // validatePort is attached to the row.
  o.Port = f.Int("port", 0);
  o.WebPort = f.Int("webport", 0);
  o.Seed = f.Int64("seed", 0);
  o.Out = f.Str("out");
  return o;
}

LocalStartOpts localOptsOf(const Model& m) {
  const form& f = *m.forms.form;
  LocalStartOpts o;
  o.Host = f.Str("host");
  o.Port = f.Int("port", 0);
  o.HTTPS = f.Bool("https");
  o.Web = f.Bool("web");
  o.WebPort = f.Int("webport", 0);
  o.HTTPSPort = f.Int("httpsport", 0);
  o.Domain = f.Str("domain");
  o.APIKey = f.Str("apikey");
  o.HMACSecret = f.Str("hmac");
  o.DataDir = f.Str("datadir");
  o.WithTerminalReleased = m.deps().WithTerminalReleased;
  return o;
}

ReceiverStartOpts receiverOptsOf(const Model& m) {
  const form& f = *m.forms.form;
  ReceiverStartOpts o;
  o.Host = f.Str("host");
  o.Port = f.Int("port", 0);
  o.Format = f.Str("format");
  o.Token = f.Str("token");
  o.Out = f.Str("out");
  o.Gzip = f.Bool("gzip");
  return o;
}

LoginOpts loginOptsOf(const Model& m) {
  const Defaults defs = formDefaults(m);
  LoginOpts o;
  // The row asks whether to open a browser and the option says the opposite, hence the negation.
  // Without such a row Bool gives false, and NoBrowser becomes true.
  o.NoBrowser = !m.forms.form->Bool("browser");
  // The address and client id are not typed by the user; they come from the service's start
  // values.
  o.AuthURL = defs.Login.AuthURL;
  o.ClientID = defs.Login.ClientID;
  return o;
}

RecordOpts recordOptsOf(const Model& m) {
  const form& f = *m.forms.form;
  RecordOpts o;
  o.Scenario = m.mock.mockScenario;
  o.Out = f.Str("out");
  o.Duration = f.Str("duration");
  o.Vendor = f.Str("vendor");
  o.Rate = f.Str("rate");
  o.Seed = f.Int64("seed", 0);
  return o;
}

ReplayOpts replayOptsOf(const Model& m) {
  const form& f = *m.forms.form;
  ReplayOpts o;
  o.In = f.Str("in");
  o.Speed = f.Str("speed");
  o.Loop = f.Bool("loop");
  o.Host = f.Str("host");
  o.Port = f.Int("port", 0);
  return o;
}

CleanupOpts cleanupOptsOf(const Model& m) {
  CleanupOpts o;
  o.RemoveCerts = m.forms.form->Bool("certs");
  o.WithTerminalReleased = m.deps().WithTerminalReleased;
  return o;
}

RuntimeInstallOpts runtimeInstallOptsOf(const Model& m) {
  RuntimeInstallOpts o;
  o.From = m.forms.form->Str("from");
  o.Project = m.forms.form->Str("project");
  return o;
}

RuntimeUpgradeOpts runtimeUpgradeOptsOf(const Model& m) {
  RuntimeUpgradeOpts o;
  o.Project = m.forms.form->Str("project");
  o.Platform = m.forms.form->Str("platform");
  return o;
}

InstallOpts installOptsOf(const Model& m) {
  const form& f = *m.forms.form;
  InstallOpts o;
  // The positional arguments were fixed when the form opened and are kept beside it, not in a row.
  o.Args = m.forms.formArgs;
  o.Channel = f.Str("channel");
  o.Version = f.Str("version");
  o.Platform = f.Str("platform");
  o.Variant = f.Str("variant");
  o.Project = f.Str("project");
  o.CacheDir = f.Str("cache");
  return o;
}

// Picks the action by the form's kind. The branches that call dropForm themselves read their
// options first; the others leave the drop to the function they call, because install, sync and
// the credential step may still refuse and keep the form.
Cmd submitForm(Model& m) {
  if (!m.forms.form) {
    m.nav.view = kHome;
    return {};
  }
  // A copy, because the kind is compared on after steps that may change the form's state.
  const std::string kind = m.forms.formKind;
  const Deps& d = m.deps();
  if (kind == "mock") {
    const MockStartOpts o = mockOptsOf(m);
    // The choices are remembered in the model as well as passed on, since the form that held them
    // is dropped next.
    m.mock.mockVendor = o.Vendor;
    m.mock.mockWeb = o.Web;
    m.mock.mockDuration = o.Duration;
    m.mock.mockChosen = true;
    dropForm(m);
    return beginMockRun(m, o);
  }
  if (kind == "local") {
    const LocalStartOpts o = localOptsOf(m);
    dropForm(m);
    return startLocal(m, o);
  }
  if (kind == "receiver") {
    const ReceiverStartOpts o = receiverOptsOf(m);
    dropForm(m);
    return startReceiver(m, o);
  }
  if (kind == "login") {
    const LoginOpts o = loginOptsOf(m);
    dropForm(m);
    return startSignIn(m, o);
  }
  if (kind == "logout") {
    const bool revoke = m.forms.form->Bool("revoke");
    dropForm(m);
    return startSignOut(m, revoke);
  }
  if (kind == "record")
    return startOpts<RecordOpts>(m, "Record", "Record · " + m.mock.mockScenario, kMockHub, d.Record, recordOptsOf(m));
  if (kind == "replay") return startOpts<ReplayOpts>(m, "Replay", "Replay", kMockHub, d.Replay, replayOptsOf(m));
  if (kind == "cleanup")
    return startOpts<CleanupOpts>(m, "Cleanup", "Cleanup", kLocalHub, d.LocalCleanup, cleanupOptsOf(m));
  if (kind == "runtime-install")
    return startOpts<RuntimeInstallOpts>(m, "Runtime install", "Runtime install", kRuntimeHub, d.RuntimeInstall,
                                         runtimeInstallOptsOf(m));
  if (kind == "runtime-upgrade")
    return startOpts<RuntimeUpgradeOpts>(m, "Runtime upgrade", "Runtime upgrade", kRuntimeHub, d.RuntimeUpgrade,
                                         runtimeUpgradeOptsOf(m));
  if (kind == "install") return runInstall(m, "Install · " + joinedArgs(m.forms.formArgs), installOptsOf(m));
  if (kind == "sync") {
    const std::string project = m.forms.form->Str("project");
    // Without a lock file there is nothing to sync from, so the user is led to the install hub
    // instead and no command starts.
    if (syncNoLock(m, project)) {
      openSyncInstall(m);
      return {};
    }
    return runSync(m, project);
  }
  if (kind == "orvi-key") return orviCredentialStep(m);
  if (isSectionForm(kind)) return submitSectionForm(m);
  // A kind that nothing above handles closes the form and goes home, so the user is not left on a
  // form that cannot run.
  dropForm(m);
  m.nav.view = kHome;
  return {};
}

}  // namespace tui
