// The flow forms: their openers and fields, the form view's keys and page, the
// equivalent command line, the sync form's lock-file note, and the boot shortcuts.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/text.h"
#include "localserver/defaults.h"
#include "tui/form.h"

namespace tui {

// Without a defaults source the forms open on empty options, and the placeholders and built-in
// choices show instead.
Defaults formDefaults(const Model& m) { return m.deps().Defaults ? m.deps().Defaults() : Defaults{}; }

// Closes the form. formArgs and formBack stay as they were: the back key reads formBack after this
// call, and openFlowForm can reopen the install form with the same arguments.
void dropForm(Model& m) {
  m.forms.form = nullptr;
  m.forms.formKind.clear();
}

namespace {

// Zero means not set, so the row stays empty and shows its placeholder: 0 gives "", 8787 gives
// "8787".
std::string numText(std::int64_t n) { return n == 0 ? std::string() : std::to_string(n); }

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out;
}

}  // namespace

// ---- Row builders (the flow and section forms share them) ----------------------------------

formField textRow(std::string key, std::string label, std::string value, std::string placeholder, fieldCheck check,
                  bool secret) {
  formField f;
  f.Key = std::move(key);
  f.Label = std::move(label);
  f.Kind = kTextField;
  f.Value = std::move(value);
  f.Placeholder = std::move(placeholder);
  f.Validate = std::move(check);
  f.Secret = secret;
  return f;
}

// A toggle keeps its state in Bool, not in Value as text and choice rows do.
formField toggleRow(std::string key, std::string label, bool on, std::string hint) {
  formField f;
  f.Key = std::move(key);
  f.Label = std::move(label);
  f.Kind = kToggleField;
  f.Bool = on;
  f.Hint = std::move(hint);
  return f;
}

// The help texts are keyed by option value. An option that is an empty string is a real choice,
// shown under emptyLabel, and its help sits under the empty key.
formField choiceRow(std::string key, std::string label, std::string value, std::vector<std::string> options,
                    std::string emptyLabel, std::map<std::string, std::string> help) {
  formField f;
  f.Key = std::move(key);
  f.Label = std::move(label);
  f.Kind = kChoiceField;
  f.Value = std::move(value);
  f.Options = std::move(options);
  f.EmptyLabel = std::move(emptyLabel);
  f.OptionHelp = std::move(help);
  return f;
}

formField submitRow(std::string label, std::string hint) {
  formField f;
  // syncFormRefresh finds the button by this key to change its text, so the key stays fixed while
  // labels differ from form to form.
  f.Key = "run";
  f.Label = std::move(label);
  f.Kind = kSubmitButton;
  f.Hint = std::move(hint);
  return f;
}

formField backRow() {
  formField f;
  f.Key = "back";
  f.Label = "Back";
  f.Kind = kBackButton;
  f.Hint = "cancel";
  return f;
}

namespace {

// An empty value becomes latest, as this row has no empty option to stand for it.
formField channelRow(const std::string& v) {
  return choiceRow("channel", "Channel", v.empty() ? "latest" : v, {"latest", "stable"}, "",
                   {{"latest", "New builds as soon as they ship."}, {"stable", "Builds after they have settled on latest."}});
}

// Here the empty value is an option of its own, meaning all platforms, so it is passed on
// unchanged.
formField platformRow(const std::string& v) {
  return choiceRow("platform", "Platform", v, {"", "ios", "android"}, "all",
                   {{"", "Every platform your app targets."},
                    {"ios", "Only the iOS frameworks."},
                    {"android", "Only the Android libraries."}});
}

// There is no empty option, so callers settle on a vendor before they build the row.
formField vendorRow(const std::string& v) { return choiceRow("vendor", "Vendor", v, {"whoop", "garmin"}); }

// Puts the form in place: metadata applied, cursor where the flow starts it.
void placeForm(Model& m, const std::string& kind, int back, std::string title, std::string sub,
             std::vector<formField> fields, int cursor) {
  // A title in the form's spec wins over the one passed in; the argument is used when the spec has
  // none.
  auto title_it = formSpecs().find(kind);
  if (title_it != formSpecs().end() && !title_it->second.Title.empty()) title = title_it->second.Title;
  auto f = std::make_shared<form>(newForm(std::move(title), std::move(sub), std::move(fields)));
  // The cursor is an index into the rows. Forms whose settings rarely stand in the way start on
  // the submit row, the others on their first row.
  f->cursor = cursor;
  // The spec fills in each row's metadata, which settingsAsFlagDefaults then changes, so that
  // function has to run after this one.
  f->applySpec(kind);
  m.forms.form = std::move(f);
  m.forms.formKind = kind;
  m.forms.formBack = back;
  m.nav.view = kForm;
}

// Where the project's settings set a mock value, the command takes it without a flag:
// that value, not the built-in one, is what the form's command line leaves out.
void settingsAsFlagDefaults(Model& m) {
  // Needs a form in place, since it goes through the form's rows without checking. With a project
  // port of 9000, a port row reading 9000 adds no flag, while one reading 8787 does.
  const MockSettings pm = formDefaults(m).ProjectMock;
  for (formField& row : m.forms.form->fields) {
    if (row.Meta.Flag == "--host" && !pm.Host.empty()) {
      row.Meta.Default = pm.Host;
    } else if (row.Meta.Flag == "--port" && pm.Port != 0) {
      row.Meta.Default = std::to_string(pm.Port);
    } else if (row.Meta.Flag == "--vendor" && !pm.Vendor.empty()) {
      row.Meta.Default = pm.Vendor;
    }
  }
}

// Picks the page to show when a form closes. A run page with nothing running or starting would be
// empty, so its hub is shown instead, and kForm goes home because the form is gone by then.
int formLanding(Model& m, int view) {
  if (view == kMockRun && !m.mock.mockInfo && !m.mock.mockStarting) {
    m.mock.mockCursor = 0;
    return kMockHub;
  }
  if (view == kLocalRun && !m.run.localInfo && !m.run.localStarting) return kLocalHub;
  if (view == kReceiverRun && !m.run.receiverInfo && !m.run.recvStarting) return kReceiverHub;
  if (view == kForm) return kHome;
  return view;
}

}  // namespace

// ---- Openers --------------------------------------------------------------------------------

bool installTakesVariant(const std::vector<std::string>& args) {
  // True when at least one argument is named and all of them are core or runtime, whatever the
  // case or spaces around them. "Core" and " runtime " pass, "core" with another name does not,
  // and neither does a list of blanks.
  bool any = false;
  for (const auto& a : args) {
    std::string v = lib::ToLower(lib::TrimSpace(a));
    if (v.empty()) continue;
    if (v != "core" && v != "runtime") return false;
    any = true;
  }
  return any;
}

void openInstallForm(Model& m, const std::vector<std::string>& args) {
  const InstallOpts d = formDefaults(m).Install;
  std::vector<formField> rows = {channelRow(d.Channel),
                                 textRow("version", "Version", d.Version, "latest in channel", validateVersionFlag),
                                 platformRow(d.Platform)};
  // The variant row is offered only when each requested item can take one; any other item in the
  // list hides it.
  if (installTakesVariant(args))
    rows.push_back(choiceRow("variant", "Variant", d.Variant, {"", "edge", "stable", "lab"}, "auto",
                             {{"", "The registry picks the variant your plan includes."},
                              {"edge", "tessarin-core-runtime-edge · newest runtime build."},
                              {"stable", "tessarin-core-runtime-stable."},
                              {"lab", "tessarin-core-runtime-lab · only if your plan includes it."}}));
  rows.push_back(textRow("project", "Project dir", d.Project, "."));
  rows.push_back(textRow("cache", "Cache dir", d.CacheDir, "~/.tessarin/cache"));
  rows.push_back(submitRow("Install", "pull from the registry"));
  rows.push_back(backRow());
  placeForm(m, "install", kInstallHub, "Install", "What to install: " + joinArgs(args), std::move(rows), 0);
  // args may be m.forms.formArgs itself, as openFlowForm passes it. Nothing above changes that
  // vector, so the reference still holds, and assigning it to itself leaves it as it was.
  m.forms.formArgs = args;
}

void openOrviKeyForm(Model& m, const std::string& message) {
  std::vector<formField> rows = {
      textRow("apikey", "API key", m.orvi.orviAPIKey, std::string(kOrviLiveKeyPrefix) + "…", validateOrviKey, true),
      textRow("secret", "Signing secret", m.orvi.orviSecret, "shown once when the key was created", {}, true),
      toggleRow("remember", "Remember on this machine", true, "saved in the system keyring; /forget removes it"),
      submitRow("Start chat", ""), backRow()};
  placeForm(m, "orvi-key", kHome, "Orvi credentials",
          "Chat runs as your app. Paste an API key and its signing secret from the Tessarin console.", std::move(rows), 0);
  // Set after placeForm, which puts a new form in place; a message set earlier would go with the
  // old one.
  m.forms.form->err = message;
}

void openSyncForm(Model& m) {
  const SyncOpts d = formDefaults(m).Sync;
  // Row 1 is the submit button, so enter runs the sync at once unless the user moves up to the
  // folder.
  placeForm(m, "sync", kHome, "Sync", "", {textRow("project", "Project dir", d.Project, "."), submitRow("Sync", ""), backRow()},
          1);
  // The form was placed without a subtitle; this fills it in and may turn the button into Install.
  syncFormRefresh(m);
}

void openMockForm(Model& m) {
  const MockStartOpts d = formDefaults(m).Mock;
  // The vendor is settled in steps, later ones winning: the interface's current vendor, else the
  // default, else whoop; then the project's own; then, below, what the user last submitted.
  std::string vendor = !m.mock.mockVendor.empty() ? m.mock.mockVendor : !d.Vendor.empty() ? d.Vendor : "whoop";
  // Until a form was submitted the vendor the project names is the one `mock start`
  // would stream; the interface's own starting choice must not differ from it.
  if (const std::string& own = formDefaults(m).ProjectMock.Vendor; !own.empty()) vendor = own;
  bool web = d.Web;
  // Once a form was submitted, its vendor and dashboard choice come back as they were, even over
  // the project's settings.
  if (m.mock.mockChosen) {
    vendor = m.mock.mockVendor;
    web = m.mock.mockWeb;
  }
  // A duration already in the model is kept. One made of spaces counts as none and the default is
  // used.
  std::string duration = !lib::TrimSpace(m.mock.mockDuration).empty() ? m.mock.mockDuration : d.Duration;
  std::vector<formField> rows = {
      vendorRow(vendor),
      toggleRow("web", "Dashboard", web),
      textRow("duration", "Duration", duration, "until stop", validateDuration),
      textRow("rate", "Rate", d.Rate, "50hz"),
      textRow("host", "Host", d.Host, "127.0.0.1"),
      textRow("port", "Port", numText(d.Port), "8787", validatePort),
      textRow("webport", "Web port", numText(d.WebPort), "8790", validatePort),
      textRow("seed", "Seed", numText(d.Seed), "random", validateInt64("seed")),
      textRow("out", "Record to", d.Out, "don't record"),
      submitRow("Start streaming", "start the mock stream"),
      backRow()};
  placeForm(m, "mock", kScenarioPick, "Start streaming", "Scenario · " + m.mock.mockScenario, std::move(rows), 0);
  // Comes last because it changes metadata that placeForm has just applied.
  settingsAsFlagDefaults(m);
}

// Rows left empty show what applies without them as placeholders. The three ports go through
// numText, so an unset port is an empty row and not a 0.
void openLocalForm(Model& m) {
  const LocalStartOpts d = formDefaults(m).Local;
  std::vector<formField> rows = {
      toggleRow("https", "HTTPS", d.HTTPS),
      toggleRow("web", "Dashboard", d.Web),
      textRow("host", "Host", d.Host, "127.0.0.1"),
      textRow("port", "Port", numText(d.Port), "8083", validatePort),
      textRow("webport", "Web port", numText(d.WebPort), "8790", validatePort),
      textRow("httpsport", "HTTPS port", numText(d.HTTPSPort), "8443", validatePort),
      textRow("domain", "Domain", d.Domain, std::string(localserver::kDefaultDomain)),
      textRow("apikey", "API key", d.APIKey, "dev default"),
      textRow("hmac", "HMAC secret", d.HMACSecret, "dev default", {}, true),
      textRow("datadir", "Data dir", d.DataDir, "auto-detect"),
      submitRow("Start", "launch server"),
      backRow()};
  placeForm(m, "local", kLocalHub, "Start local platform", "Local Tessarin platform", std::move(rows), 0);
}

void openReceiverForm(Model& m) {
  const ReceiverStartOpts d = formDefaults(m).Receiver;
  std::vector<formField> rows = {
      choiceRow("format", "Format", lib::TrimSpace(d.Format).empty() ? "json" : d.Format, {"json", "ndjson"}),
      textRow("host", "Host", d.Host, "0.0.0.0"),
      textRow("port", "Port", numText(d.Port), "8787", validatePort),
      textRow("token", "Token", d.Token, "auto-generate", {}, true),
      textRow("out", "Write to", d.Out, "discard payloads"),
      toggleRow("gzip", "Accept gzip", d.Gzip),
      submitRow("Start", "launch receiver"),
      backRow()};
  placeForm(m, "receiver", kReceiverHub, "Start receiver", "Accept ZXI exports from Tessarin Vaela", std::move(rows), 0);
}

// The option says not to open a browser while the row asks whether to open one, so the value is
// turned around here. The form starts on its submit button.
void openLoginForm(Model& m) {
  const LoginOpts d = formDefaults(m).Login;
  placeForm(m, "login", kHome, "Sign in", "Device-code sign-in",
          {toggleRow("browser", "Open browser", !d.NoBrowser), submitRow("Sign in", "start device flow"), backRow()}, 1);
}

// The revoke toggle starts from the defaults and the cursor on the submit button, one row below
// it.
void openLogoutForm(Model& m) {
  const LogoutOpts d = formDefaults(m).Logout;
  placeForm(m, "logout", kHome, "Sign out", "Sign out of this machine. Cloud commands need you to sign in again.",
          {toggleRow("revoke", "Revoke tokens", d.Revoke), submitRow("Sign out", "sign out"), backRow()}, 1);
}

// Removing the certificates is a separate choice from removing the hosts entries, which the submit
// button names. Leaving the form goes back to the local hub.
void openCleanupForm(Model& m) {
  const CleanupOpts d = formDefaults(m).Cleanup;
  placeForm(m, "cleanup", kLocalHub, "Clean up HTTPS", "Remove HTTPS artifacts created by tessarin local",
          {toggleRow("certs", "Remove certs", d.RemoveCerts), submitRow("Clean up", "remove hosts entries"), backRow()},
          1);
}

void openRecordForm(Model& m) {
  const RecordOpts d = formDefaults(m).Record;
  std::vector<formField> rows = {
      textRow("out", "Output file", d.Out, "file to write, like session.ndjson", validateNonEmpty("output file")),
      textRow("duration", "Duration", lib::TrimSpace(d.Duration).empty() ? "5m" : d.Duration, "5m", validateDuration),
      vendorRow(lib::TrimSpace(d.Vendor).empty() ? "whoop" : d.Vendor),
      textRow("rate", "Rate", d.Rate, "50hz"),
      textRow("seed", "Seed", numText(d.Seed), "random", validateInt64("seed")),
      submitRow("Record", "write the recording"),
      backRow()};
  placeForm(m, "record", kScenarioPick, "Record to a file", "Scenario · " + m.mock.mockScenario, std::move(rows), 0);
  // This form has a vendor row but no host or port, so of the project's settings only the vendor
  // can apply.
  settingsAsFlagDefaults(m);
}

void openReplayForm(Model& m) {
  const ReplayOpts d = formDefaults(m).Replay;
  std::vector<formField> rows = {
      textRow("in", "Recording", d.In, "path to a recording", validateNonEmpty("recording file")),
      textRow("speed", "Speed", d.Speed, "1", validateSpeed),
      toggleRow("loop", "Loop", d.Loop),
      textRow("host", "Host", d.Host, "127.0.0.1"),
      textRow("port", "Port", numText(d.Port), "8787", validatePort),
      submitRow("Replay", "start playback"),
      backRow()};
  placeForm(m, "replay", kMockHub, "Replay a recording", "Broadcast a recorded session", std::move(rows), 0);
  // Only the host and port rows can match here: a recording is replayed without a vendor row.
  settingsAsFlagDefaults(m);
}

void openRuntimeInstallForm(Model& m) {
  const RuntimeInstallOpts d = formDefaults(m).RuntimeInstall;
  // The folder has to be named by the user, so the form opens on that row and not on the button.
  placeForm(m, "runtime-install", kInstallHub, "Install a local runtime build", "Vendor a locally-built runtime",
          {textRow("from", "Artifacts dir", d.From, "folder with the built runtime", validateNonEmpty("artifacts directory")),
           textRow("project", "Project dir", d.Project, "."), submitRow("Install", "vendor the build"), backRow()},
          0);
}

// Both settings may stay as they are, so the cursor starts at row 2, the submit button.
void openRuntimeUpgradeForm(Model& m) {
  const RuntimeUpgradeOpts d = formDefaults(m).RuntimeUpgrade;
  placeForm(m, "runtime-upgrade", kInstallHub, "Upgrade runtime", "Move tessarin.lock to the newest build",
          {textRow("project", "Project dir", d.Project, "."), platformRow(d.Platform),
           submitRow("Upgrade", "resolve and vendor"), backRow()},
          2);
}

// Opens a form by its kind, taking the rest from the model: install uses the arguments last stored
// in formArgs, mock and record the chosen scenario. An unknown kind returns false and leaves the
// current form and view alone.
bool openFlowForm(Model& m, const std::string& kind) {
  if (kind == "sync") openSyncForm(m);
  else if (kind == "login") openLoginForm(m);
  else if (kind == "logout") openLogoutForm(m);
  else if (kind == "replay") openReplayForm(m);
  else if (kind == "cleanup") openCleanupForm(m);
  else if (kind == "install") openInstallForm(m, m.forms.formArgs);
  else if (kind == "mock") openMockForm(m);
  else if (kind == "record") openRecordForm(m);
  else if (kind == "local") openLocalForm(m);
  else if (kind == "receiver") openReceiverForm(m);
  else if (kind == "runtime-install") openRuntimeInstallForm(m);
  else if (kind == "runtime-upgrade") openRuntimeUpgradeForm(m);
  else if (kind == "orvi-key") openOrviKeyForm(m, "");
  else return false;
  return true;
}

// ---- The sync form's lock-file note ---------------------------------------------------------

bool syncNoLock(const Model& m, const std::string& raw) {
  // True when the folder the form names has no lock file. For an empty path or "." the answer
  // comes from the overview already loaded, and with no project open it is false.
  const std::string dir(lib::TrimSpace(raw));
  if (dir.empty() || dir == ".") return !m.acct.overview.Project.empty() && !m.acct.overview.Lockfile;
  // A stat only: a FIFO or device under the lock file's name must not block the loop.
  struct stat st {};
  // A path that does not exist or is not a folder, such as one half typed, gives false, so the
  // form does not offer an install there.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string lock = dir + "/tessarin.lock";
  if (::stat(lock.c_str(), &st) == 0) return false;
  // Only a missing file counts. If the lookup failed for another reason, such as a permission, the
  // lock file may well exist. errno is read right after the failed call, before anything can
  // change it.
  return errno == ENOENT;
}

void syncFormRefresh(Model& m) {
  // Run when the sync form opens and after keys that leave it open, so the subtitle and button
  // follow the folder. It does nothing without a form or a run button.
  form* f = m.forms.form.get();
  if (!f) return;
  formField* run = f->field("run");
  if (!run) return;
  std::string dir = f->Str("project");
  const bool editingProject = f->editing && f->cursor >= 0 && f->cursor < static_cast<int>(f->fields.size()) &&
                              f->fields[static_cast<std::size_t>(f->cursor)].Key == "project";
  // While the folder is being typed, the text in the input is checked and not the stored value, so
  // the note changes with each key.
  if (editingProject) dir = std::string(lib::TrimSpace(f->input.Value()));
  if (syncNoLock(m, dir)) {
    const std::string place = dir.empty() || dir == "." ? "here" : "there";
    // During editing the letter i goes into the path, so the note names enter instead;
    // handleFormKeys takes i as a shortcut only outside editing.
    f->sub = "No tessarin.lock " + place + (f->editing ? " · enter to install first" : " · install first (i)");
    run->Label = "Install";
    run->Hint = "pick what to install";
  } else {
    f->sub = "Install exactly what tessarin.lock specifies";
    run->Label = "Sync";
    run->Hint = "apply the lockfile";
  }
}

// ---- The form view --------------------------------------------------------------------------

std::string formCommand(const Model& m, bool display) {
  // The command line that matches the form, without any form an empty string. display is handed
  // through to the builders: the page passes true, and the copied text is built with false.
  const form* f = m.forms.form.get();
  if (!f) return {};
  const std::string& kind = m.forms.formKind;
  if (isSectionForm(kind)) return sectionFormCommand(m, display);
  if (kind == "install") return f->Command(m.forms.formArgs, display);
  if (kind == "mock" || kind == "record") {
    // Left out only when the command would pick the same scenario by itself.
    const std::string own = formDefaults(m).ProjectMock.Scenario;
    // With no scenario in the project's settings, baseline is the one left out. If the project
    // names another, picking baseline has to be written out as --scenario baseline.
    const std::string fallback = own.empty() ? std::string("baseline") : own;
    if (!m.mock.mockScenario.empty() && m.mock.mockScenario != fallback)
      return f->Command({"--scenario", m.mock.mockScenario}, display);
  }
  return f->Command({}, display);
}

std::string viewForm(const Model& m) {
  form* f = m.forms.form.get();
  if (!f) return {};
  // The model is const but the form behind its pointer is not: drawing applies the spec again and
  // lets the form prepare its input before the page is built.
  f->applySpec(m.forms.formKind);
  f->ensureEdit();
  return f->view(m, formCommand(m, true));
}

// Leaves the sync form for the install hub with its cursor at the top and no picking under way.
// Both hub-back fields name home, where the sync form was opened from.
void openSyncInstall(Model& m) {
  dropForm(m);
  m.nav.view = kInstallHub;
  m.inst.installCursor = 0;
  m.inst.installPicking = false;
  m.nav.hubBack = kHome;
  m.nav.hubBackFor = kHome;
}

Cmd handleFormKeys(Model& m, const termui::KeyMsg& key) {
  form* f = m.forms.form.get();
  if (!f) {
    // A form view without a form has nothing to show, so any key leads home.
    m.nav.view = kHome;
    return {};
  }
  // Checked before the form sees the key, and only outside editing, so that a folder name can
  // contain an i. With a lock file present, or in other forms, the key goes on to the form.
  if (m.forms.formKind == "sync" && key.name == "i" && !f->editing && syncNoLock(m, f->Str("project"))) {
    openSyncInstall(m);
    return {};
  }
  f->applySpec(m.forms.formKind);
  auto [result, cmd] = f->handleKey(key);
  switch (result) {
    case kFormSubmit:
      return submitForm(m);
    case kFormBack:
      dropForm(m);
      // The form is dropped first; formBack outlives it and says where to go, unless formLanding
      // finds that page empty.
      m.nav.view = formLanding(m, m.forms.formBack);
      return {};
    case kFormQuit:
      // Quitting stops what runs behind the form: the mock stream is cancelled and its handle
      // cleared so it is not cancelled twice, then the service is stopped.
      if (m.mock.mockCancel) {
        m.mock.mockCancel();
        m.mock.mockCancel = nullptr;
      }
      m.mock.mockStarting = false;
      stopService(m);
      return termui::Quit();
    case kFormCopy: {
      // The plain command goes to the clipboard. The notice for a failed copy shows the display
      // version instead, since it appears on screen.
      const std::string plain = formCommand(m, false);
      if (plain.empty()) return {};
      const std::string note = copyText(m, plain, "the command");
      // Success is recognised by the exact text copyText returns, so rewording that message makes
      // each copy look failed here.
      m.nav.notice = note == "Copied the command" ? note : "Couldn't copy — " + formCommand(m, true);
      return {};
    }
    default:
      // After handleKey, so the refresh sees the values and the editing state the key has just
      // left behind.
      if (m.forms.formKind == "sync") syncFormRefresh(m);
      if (isSectionForm(m.forms.formKind)) sectionFormRefresh(m);
      return cmd;
  }
}

// Starts a flow straight from the defaults, with no form in between. Keys other than these three
// return an empty command and change nothing.
Cmd bootDirect(Model& m, const std::string& key) {
  const Defaults d = formDefaults(m);
  if (key == "login") return startSignIn(m, d.Login);
  if (key == "logout") return startSignOut(m, d.Logout.Revoke);
  if (key == "sync") return runSync(m, d.Sync.Project);
  return {};
}

}  // namespace tui
