/*
 * Drives the terminal UI's forms through an in-memory model and checks what comes out of them. An
 * opener builds a form from the defaults in Deps, keys or direct field writes change it, and the
 * result is read back as an option record, a shown command line, or the view and action that
 * follow a submit. The open form lives in m.forms.form: another opener replaces it and an accepted
 * submit clears it, so a test has to open a form before reading it and fetch its pointer again
 * after reopening. The mock scenario is kept in m.mock instead of in a form row, which is why
 * tests set it on the model.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/form.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Key;
using testing::Shows;
using testing::TestModel;

// Supplies values that mostly differ from the forms' own fallbacks, so a row that ignores its
// default shows up in a comparison. WebPort stays 0 because a zero number has its own rule: the
// row is left empty.
Defaults FilledDefaults() {
  Defaults d;
  // This list and the brace lists below are positional, so they follow the member order of their
  // structs. Swapping two string members would still compile and silently move values to other
  // rows.
  d.Install = {{}, "1.2.3", "stable", "ios", "edge", "app", "/c"};
  d.Sync.Project = "proj";
  d.Mock.Vendor = "garmin";
  d.Mock.Web = true;
  d.Mock.Port = 9100;
  d.Mock.Duration = "30s";
  d.Mock.Rate = "20hz";
  d.Mock.Host = "0.0.0.0";
  d.Mock.WebPort = 0;
  d.Mock.Seed = 42;
  d.Mock.Out = "o.ndjson";
  d.Local.HTTPS = true;
  d.Local.Port = 8099;
  d.Local.HMACSecret = "hmac-secret";
  d.Local.Domain = "x.local";
  d.Receiver.Port = 9001;
  d.Receiver.Token = "tok";
  d.Receiver.Gzip = true;
  d.Login.NoBrowser = true;
  d.Login.AuthURL = "https://auth.example";
  d.Login.ClientID = "cid";
  d.Logout.Revoke = true;
  d.Record = {"s", "", "rec.ndjson", 7, "10hz", ""};
  d.Replay = {"in.ndjson", "2", true, "::1", 8788};
  d.Cleanup.RemoveCerts = true;
  d.RuntimeInstall = {"/build", "app"};
  d.RuntimeUpgrade = {"app", "android"};
  return d;
}

// The lambda captures its own copy of the defaults, so the returned Deps does not depend on the
// parameter's lifetime, and each call hands out a fresh copy.
Deps WithDefaults(Defaults d) {
  Deps deps;
  deps.Defaults = [d] { return d; };
  return deps;
}

// Walks the fields in order and keeps the visible ones, so the expected lists check both row order
// and which rows stay hidden until "More options" is opened.
std::vector<std::string> Labels(const form& f) {
  std::vector<std::string> out;
  for (int i = 0; i < static_cast<int>(f.fields.size()); ++i)
    if (f.visible(i)) out.push_back(f.fields[static_cast<std::size_t>(i)].Label);
  return out;
}

// Runs one table over the openers. The open member is a std::function so that plain openers and
// lambdas that supply an extra argument fit in the same column.
TEST(FlowForms, OpenersFillFromDefaults) {
  struct Case {
    std::function<void(Model&)> open;
    std::string kind;
    int back;
    std::string title, sub;
    std::vector<std::string> labels;
    std::string focused;
  } cases[] = {
      {[](Model& m) { openInstallForm(m, {"core"}); }, "install", kInstallHub, "Install", "What to install: core",
       {"Channel", "Version", "Platform", "Variant", "More options", "Install", "Back"}, "Channel"},
      {openSyncForm, "sync", kHome, "Sync", "Install exactly what tessarin.lock specifies",
       {"Project dir", "Sync", "Back"}, "Sync"},
      {openMockForm, "mock", kScenarioPick, "Start streaming", "Scenario · deep",
       {"Dashboard", "Duration", "Port", "More options", "Start streaming", "Back"}, "Dashboard"},
      {openLocalForm, "local", kLocalHub, "Start local platform", "Local Tessarin platform",
       {"HTTPS", "Dashboard", "Port", "More options", "Start", "Back"}, "HTTPS"},
      {openReceiverForm, "receiver", kReceiverHub, "Start receiver", "Accept ZXI exports from Tessarin Vaela",
       {"Port", "Write to", "More options", "Start", "Back"}, "Port"},
      {openLoginForm, "login", kHome, "Sign in", "Device-code sign-in", {"Open browser", "Sign in", "Back"}, "Sign in"},
      {openLogoutForm, "logout", kHome, "Sign out",
       "Sign out of this machine. Cloud commands need you to sign in again.", {"Revoke tokens", "Sign out", "Back"},
       "Sign out"},
      {openRecordForm, "record", kScenarioPick, "Record to a file", "Scenario · deep",
       {"Output file", "Duration", "More options", "Record", "Back"}, "Output file"},
      {openReplayForm, "replay", kMockHub, "Replay a recording", "Broadcast a recorded session",
       {"Recording", "Speed", "Loop", "More options", "Replay", "Back"}, "Recording"},
      {openCleanupForm, "cleanup", kLocalHub, "Clean up HTTPS", "Remove HTTPS artifacts created by tessarin local",
       {"Remove certs", "Clean up", "Back"}, "Clean up"},
      {openRuntimeInstallForm, "runtime-install", kInstallHub, "Install a local runtime build",
       "Vendor a locally-built runtime", {"Artifacts dir", "Project dir", "Install", "Back"}, "Artifacts dir"},
      {openRuntimeUpgradeForm, "runtime-upgrade", kInstallHub, "Upgrade runtime",
       "Move tessarin.lock to the newest build", {"Project dir", "More options", "Upgrade", "Back"}, "Upgrade"},
      {[](Model& m) { openOrviKeyForm(m, ""); }, "orvi-key", kHome, "Orvi credentials",
       "Chat runs as your app. Paste an API key and its signing secret from the Tessarin console.",
       {"API key", "Signing secret", "Remember on this machine", "Start chat", "Back"}, "API key"},
  };
  for (const auto& c : cases) {
    // A fresh model for each case keeps a form or choice left by one opener from affecting the
    // next.
    Model m = TestModel(WithDefaults(FilledDefaults()));
    // Has to come before the opener runs, since the mock and record forms put the scenario in
    // their subtitle as they are built.
    m.mock.mockScenario = "deep";
    c.open(m);
    // An ASSERT, because the next line dereferences the form.
    ASSERT_TRUE(m.forms.form) << c.kind;
    const form& f = *m.forms.form;
    EXPECT_EQ(m.nav.view, kForm);
    EXPECT_EQ(m.forms.formKind, c.kind);
    EXPECT_EQ(m.forms.formBack, c.back) << c.kind;
    EXPECT_EQ(f.title, c.title);
    EXPECT_EQ(f.sub, c.sub) << c.kind;
    EXPECT_EQ(Labels(f), c.labels) << c.kind;
    // Guards the cast below: a negative cursor would become a huge index.
    ASSERT_GE(f.cursor, 0);
    EXPECT_EQ(f.fields[static_cast<std::size_t>(f.cursor)].Label, c.focused) << c.kind;
    // Back is the last field in each of these forms. The masked-copy test counts on this when it
    // finds the Start row at size minus two.
    EXPECT_EQ(f.fields.back().Key, "back");
  }
}

// Checks where start values come from: the defaults, then the model's earlier choices once a mock
// form has been submitted, and the built-in fallbacks when no defaults are given.
TEST(FlowForms, StartValuesAndFallbacks) {
  Model m = TestModel(WithDefaults(FilledDefaults()));
  openMockForm(m);
  // A borrowed pointer. Opening the form again replaces the object, so the pointer is fetched anew
  // after the second openMockForm.
  const form* f = m.forms.form.get();
  EXPECT_EQ(f->Str("vendor"), "whoop") << "the first mock form starts with whoop";
  EXPECT_TRUE(f->Bool("web"));
  EXPECT_EQ(f->Str("port"), "9100");
  EXPECT_EQ(f->Str("webport"), "") << "a zero number leaves the placeholder";
  EXPECT_EQ(f->Str("seed"), "42");
  EXPECT_EQ(f->Str("duration"), "30s");
  // After a submitted form the model's choices win.
  m.mock.mockVendor = "garmin";
  m.mock.mockWeb = false;
  m.mock.mockDuration = "2m";
  // Stands in for a real submit, which also leaves this flag set. The vendor, web and duration
  // values above then take precedence over the defaults, for example "2m" over "30s".
  m.mock.mockChosen = true;
  openMockForm(m);
  f = m.forms.form.get();
  EXPECT_EQ(f->Str("vendor"), "garmin");
  EXPECT_FALSE(f->Bool("web"));
  EXPECT_EQ(f->Str("duration"), "2m");

  Model bare = TestModel();
  openRecordForm(bare);
  EXPECT_EQ(bare.forms.form->Str("duration"), "5m");
  EXPECT_EQ(bare.forms.form->Str("vendor"), "whoop");
  openReceiverForm(bare);
  EXPECT_EQ(bare.forms.form->Str("format"), "json");
  openInstallForm(bare, {});
  EXPECT_EQ(bare.forms.form->Str("channel"), "latest");
  EXPECT_EQ(bare.forms.form->sub, "What to install: ");
  openLoginForm(bare);
  // The row is the inverse of the NoBrowser option: with nothing set the browser is on, while
  // NoBrowser = true in the defaults turns the row off.
  EXPECT_TRUE(bare.forms.form->Bool("browser"));
}

// Names are compared without regard to surrounding blanks or case, and blank entries are skipped,
// so {" ", "core"} counts as just core. One other package, such as orvi-spec, makes the answer
// false, and so does an empty list.
TEST(FlowForms, InstallTakesVariant) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {{{"core"}, true},           {{" Runtime "}, true}, {{"core", "runtime"}, true},
               {{"core", "orvi-spec"}, false}, {{}, false},        {{" ", "core"}, true}};
  for (const auto& c : cases) EXPECT_EQ(installTakesVariant(c.args), c.want) << c.args.size();
}

// Each reader takes its values from the form that is open at that moment, so every opener must
// directly precede its own reader. Number rows hold text and are converted here: "9100" becomes
// 9100 and an empty web port becomes 0.
TEST(FlowForms, FormsReadIntoOptionRecords) {
  Model m = TestModel(WithDefaults(FilledDefaults()));
  m.mock.mockScenario = "deep";
  openMockForm(m);
  MockStartOpts mo = mockOptsOf(m);
  EXPECT_EQ(mo.Scenario, "deep");
  EXPECT_EQ(mo.Vendor, "whoop");
  EXPECT_TRUE(mo.Web);
  EXPECT_EQ(mo.Port, 9100);
  EXPECT_EQ(mo.WebPort, 0);
  EXPECT_EQ(mo.Seed, 42);
  EXPECT_EQ(mo.Host, "0.0.0.0");
  EXPECT_EQ(mo.Out, "o.ndjson");
  openLocalForm(m);
  LocalStartOpts lo = localOptsOf(m);
  EXPECT_TRUE(lo.HTTPS);
  EXPECT_EQ(lo.Port, 8099);
  EXPECT_EQ(lo.HMACSecret, "hmac-secret");
  EXPECT_EQ(lo.Domain, "x.local");
  openReceiverForm(m);
  ReceiverStartOpts ro = receiverOptsOf(m);
  EXPECT_EQ(ro.Port, 9001);
  EXPECT_EQ(ro.Token, "tok");
  EXPECT_TRUE(ro.Gzip);
  EXPECT_EQ(ro.Format, "json");
  openLoginForm(m);
  LoginOpts li = loginOptsOf(m);
  // The browser row is off in this form, and reading it back inverts it again into NoBrowser.
  EXPECT_TRUE(li.NoBrowser);
  EXPECT_EQ(li.AuthURL, "https://auth.example");
  EXPECT_EQ(li.ClientID, "cid");
  openRecordForm(m);
  RecordOpts rec = recordOptsOf(m);
  EXPECT_EQ(rec.Scenario, "deep");
  EXPECT_EQ(rec.Out, "rec.ndjson");
  EXPECT_EQ(rec.Duration, "5m");
  EXPECT_EQ(rec.Seed, 7);
  EXPECT_EQ(rec.Rate, "10hz");
  openReplayForm(m);
  ReplayOpts rp = replayOptsOf(m);
  EXPECT_EQ(rp.In, "in.ndjson");
  EXPECT_EQ(rp.Speed, "2");
  EXPECT_TRUE(rp.Loop);
  EXPECT_EQ(rp.Port, 8788);
  openCleanupForm(m);
  EXPECT_TRUE(cleanupOptsOf(m).RemoveCerts);
  openRuntimeInstallForm(m);
  EXPECT_EQ(runtimeInstallOptsOf(m).From, "/build");
  openRuntimeUpgradeForm(m);
  EXPECT_EQ(runtimeUpgradeOptsOf(m).Platform, "android");
  openInstallForm(m, {"core", "orvi-runtime"});
  InstallOpts io = installOptsOf(m);
  EXPECT_EQ(io.Args, (std::vector<std::string>{"core", "orvi-runtime"}));
  EXPECT_EQ(io.Channel, "stable");
  // The list contains orvi-runtime, so the form offers no variant and the record must carry none,
  // whatever the defaults hold.
  EXPECT_EQ(io.Variant, "") << "no variant row for these packages";
  EXPECT_EQ(io.CacheDir, "/c");

  // Empty numbers become 0; a submitted mock form keeps its choices and starts the stream.
  Model bare = TestModel();
  bare.mock.mockScenario = "baseline";
  openMockForm(bare);
  // Enter submits straight from the first row; the cursor does not have to be on the start button.
  Key(bare, "enter");
  ASSERT_TRUE(bare.ix.lastMock);
  EXPECT_EQ(bare.ix.lastMock->Port, 0);
  EXPECT_EQ(bare.ix.lastMock->WebPort, 0);
  EXPECT_EQ(bare.ix.lastMock->Seed, 0);
  EXPECT_EQ(bare.nav.view, kMockRun);
  EXPECT_TRUE(bare.mock.mockChosen);
  EXPECT_FALSE(bare.forms.form);
}

// Submits without placing the cursor and checks that the action inherits the form's back view.
// Action titles are separate from form titles: "Clean up HTTPS" becomes "Cleanup".
TEST(FlowForms, SubmittedActionsAndTheirViews) {
  struct Case {
    std::function<void(Model&)> open;
    std::string title;
    int back;
  } cases[] = {
      {openLogoutForm, "Sign out", kHome},
      {[](Model& m) { openInstallForm(m, {"core", "orvi-runtime"}); }, "Install · core orvi-runtime", kInstallHub},
      {openCleanupForm, "Cleanup", kLocalHub},
      {openRuntimeUpgradeForm, "Runtime upgrade", kInstallHub},
  };
  for (const auto& c : cases) {
    Model m = TestModel();
    c.open(m);
    submitForm(m);
    EXPECT_EQ(m.nav.view, kAction) << c.title;
    EXPECT_EQ(m.act.actionTitle, c.title);
    EXPECT_EQ(m.act.actionBack, c.back) << c.title;
    EXPECT_FALSE(m.forms.form);
  }
  // Sign-in goes to its own view instead of the general action view, and the first attempt raises
  // the generation counter to 1.
  Model m = TestModel();
  openLoginForm(m);
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kLogin);
  EXPECT_TRUE(m.login.loginBusy);
  EXPECT_EQ(m.login.loginGen, 1u);
}

TEST(FlowForms, InstallRefusedWhileADownloadWindsDown) {
  Model m = TestModel();
  openInstallForm(m, {"core"});
  // A nonzero value means an earlier download has not finished stopping. The submit must then
  // return an empty command, set the notice and keep the form, so the user can simply try again
  // once the value is 0.
  m.act.downloadWinding = 9;
  EXPECT_FALSE(static_cast<bool>(submitForm(m)));
  EXPECT_EQ(m.nav.notice, "The last install or sync is still stopping. Try again in a moment.");
  EXPECT_TRUE(m.forms.form) << "the form stays open";
  EXPECT_EQ(m.nav.view, kForm);
  m.act.downloadWinding = 0;
  EXPECT_TRUE(static_cast<bool>(submitForm(m)));
  EXPECT_EQ(m.nav.view, kAction);
  ASSERT_TRUE(m.act.actionRerun) << "install marks itself for pause and retry";
  // While it runs, a sync is refused too.
  runSync(m, ".");
  // The title still names the install, which shows that the refused sync did not replace the
  // running action.
  EXPECT_EQ(m.act.actionTitle, "Install · core");
  EXPECT_EQ(m.nav.notice, "The last install or sync is still stopping. Try again in a moment.");
}

// The check answers true only when the directory exists and holds no lock. A plain file or a
// missing path gives false, so a mistyped path is not reported as a project without a lock.
TEST(FlowForms, SyncNoLock) {
  // The process id keeps test processes running at the same time out of each other's directories.
  auto dir = std::filesystem::temp_directory_path() / ("tui-sync-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "nolock");
  std::filesystem::create_directories(dir / "withlock");
  std::filesystem::create_directories(dir / "fifo");
  // The temporary stream is destroyed at the end of the statement, so the file is closed and on
  // disk before it is checked.
  std::ofstream(dir / "withlock" / "tessarin.lock") << "version: 2\n";
  std::ofstream(dir / "plain") << "x";
  // Opening a FIFO for reading blocks until a writer appears, so a check that opened the lock file
  // instead of only looking for it would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo" / "tessarin.lock").c_str(), 0600), 0);
  Model m = TestModel();
  EXPECT_TRUE(syncNoLock(m, (dir / "nolock").string()));
  EXPECT_TRUE(syncNoLock(m, "  " + (dir / "nolock").string() + " "));
  EXPECT_FALSE(syncNoLock(m, (dir / "withlock").string()));
  EXPECT_FALSE(syncNoLock(m, (dir / "fifo").string())) << "found, and never opened";
  EXPECT_FALSE(syncNoLock(m, (dir / "plain").string()));
  EXPECT_FALSE(syncNoLock(m, (dir / "missing").string()));
  EXPECT_FALSE(syncNoLock(m, "."));
  // For "" and "." the answer comes from the account overview: no known project gives false, a
  // project without a lockfile gives true, and setting Lockfile turns it back to false.
  m.acct.overview.Project = "/p";
  EXPECT_TRUE(syncNoLock(m, ""));
  m.acct.overview.Lockfile = true;
  EXPECT_FALSE(syncNoLock(m, "."));

  // The form's note, while editing and not, and "i".
  Model s = TestModel();
  s.acct.overview.Project = "/p";
  openSyncForm(s);
  EXPECT_EQ(s.forms.form->sub, "No tessarin.lock here · install first (i)");
  EXPECT_EQ(s.forms.form->field("run")->Label, "Install");
  // The cursor starts on the submit row, and one step up reaches the project directory, where
  // typed characters go into the text.
  Key(s, "up");
  for (char c : (dir / "withlock").string()) Key(s, std::string(1, c));
  EXPECT_EQ(s.forms.form->sub, "Install exactly what tessarin.lock specifies");
  EXPECT_EQ(s.forms.form->field("run")->Label, "Sync");
  // "withlock" has eight characters, so eight backspaces leave the path ending in its slash, ready
  // for "nolock".
  for (int i = 0; i < 8; ++i) Key(s, "backspace");
  for (char c : std::string("nolock")) Key(s, std::string(1, c));
  // The wording differs from the earlier note because "i" is an ordinary letter while the path is
  // being edited, so enter is offered instead.
  EXPECT_EQ(s.forms.form->sub, "No tessarin.lock there · enter to install first");
  // The fake is never passed to the model; it has to be alive in this scope before the copy key is
  // pressed for the copy to land in it.
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  // The ctrl form is needed here, since a plain "y" would be typed into the path.
  Key(s, "ctrl+y");
  EXPECT_EQ(sys.copied, "tessarin sync --project-dir " + (dir / "nolock").string());
  EXPECT_TRUE(Shows(s, "same as  tessarin sync --project-dir " + (dir / "nolock").string()));
  EXPECT_TRUE(s.forms.form->editing) << "editing goes on after the copy";
  Key(s, "esc");
  EXPECT_EQ(s.nav.view, kHome) << "esc while editing leaves the form";
  EXPECT_FALSE(s.forms.form);
  openSyncForm(s);
  // The reopened form starts on the submit row with no text being edited, so "i" works as a
  // shortcut again.
  Key(s, "i");
  EXPECT_EQ(s.nav.view, kInstallHub);
  EXPECT_EQ(s.nav.hubBack, kHome);
  std::filesystem::remove_all(dir);
}

TEST(FlowForms, LoginFormKeysAndCopy) {
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  Model m = TestModel();
  openLoginForm(m);
  EXPECT_TRUE(Shows(m, "Open browser   ● on   ○ off"));
  EXPECT_TRUE(Shows(m, "same as  tessarin login   y"));
  // Moves from the submit row to the browser toggle, where "l" selects the right-hand choice, off.
  // The command line gains a flag only because the value now differs from its default.
  Key(m, "up");
  Key(m, "l");
  EXPECT_TRUE(Shows(m, "○ on   ● off"));
  EXPECT_TRUE(Shows(m, "Open the sign-in page for you. Turn off to copy the link yourself."));
  EXPECT_TRUE(Shows(m, "same as  tessarin login --no-browser"));
  Key(m, "y");
  EXPECT_EQ(sys.copied, "tessarin login --no-browser");
  EXPECT_EQ(m.nav.notice, "Copied the command");
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
}

// When copying fails, the notice shows the command so the user can still see it, but the token
// must be masked because the notice appears on screen.
TEST(FlowForms, FailedCopyShowsTheMaskedLine) {
  testing::FakeSystem sys;
  sys.raw_ok = false;
  Model m = TestModel();
  openReceiverForm(m);
  m.forms.form->field("token")->Value = "s3cr3t-token";
  Key(m, "esc");  // leave the edit of the first text row
  openReceiverForm(m);
  // Leaving the form discarded it, so the token has to be set again on the new one.
  m.forms.form->field("token")->Value = "s3cr3t-token";
  // Back is last and Start comes just before it. On a text row the plain "y" below would be typed
  // instead of copying.
  m.forms.form->cursor = static_cast<int>(m.forms.form->fields.size()) - 2;  // on Start
  Key(m, "y");
  EXPECT_EQ(m.nav.notice, "Couldn't copy — tessarin receiver --token ••••••••••••");
  EXPECT_EQ(m.nav.notice.find("s3cr3t"), std::string::npos);
  // The credential form has no command line: copying does nothing.
  openOrviKeyForm(m, "");
  // Clears the earlier failure text, so an empty notice afterwards proves that the key added none.
  m.nav.notice.clear();
  Key(m, "ctrl+y");
  EXPECT_EQ(m.nav.notice, "");
}

TEST(FlowForms, MockFormChecksAndMoreOptions) {
  Model m = TestModel();
  m.mock.mockScenario = "baseline";
  openMockForm(m);
  EXPECT_TRUE(Shows(m, "▸ More options   vendor · rate · host · web port · seed · record to"));
  EXPECT_TRUE(Shows(m, "same as  tessarin mock start   y"));
  // The cursor starts on the Dashboard toggle, and "l" switches it on, which adds --web.
  Key(m, "l");
  EXPECT_TRUE(Shows(m, "same as  tessarin mock start --web"));
  Key(m, "down");
  // A number without a unit is not a valid duration. Tab shows the error and keeps the cursor on
  // the row, which is why the backspace below removes this same "5".
  Key(m, "5");
  Key(m, "tab");
  EXPECT_TRUE(Shows(m, "✗ expected a duration like 30s, 5m, 1h"));
  Key(m, "backspace");
  for (char c : std::string("1h30m")) Key(m, std::string(1, c));
  Key(m, "tab");
  // A typed 0 is rejected as a port, although an empty port row is accepted and read as 0.
  for (char c : std::string("0")) Key(m, std::string(1, c));
  Key(m, "tab");
  EXPECT_TRUE(Shows(m, "✗ port must be between 1 and 65535"));
  Key(m, "backspace");
  for (char c : std::string("9000")) Key(m, std::string(1, c));
  Key(m, "tab");
  EXPECT_TRUE(Shows(m, "--web --duration 1h30m --port 9000")) << testing::Rows(m).size();
  // The text input's own keys reach it: ctrl+u deletes to the start, not a page scroll.
  Key(m, "up");
  // The last tab moved from Port to More options, so two steps up lead back to Duration.
  Key(m, "up");
  Key(m, "ctrl+u");
  // An empty duration passes the check, so tab moves on to Port and one step up returns to
  // Duration.
  Key(m, "tab");
  EXPECT_EQ(m.forms.form->Str("duration"), "");
  Key(m, "up");
  Key(m, "1");
  Key(m, "h");
  Key(m, "tab");
  Key(m, "tab");
  Key(m, "enter");
  EXPECT_TRUE(Shows(m, "▾ More options"));
  EXPECT_TRUE(Shows(m, "Record to"));
  // The form is already open, so this shows that the command line reads the scenario from the
  // model each time it is drawn. The space in the name makes the quotes necessary.
  m.mock.mockScenario = "deep focus";
  EXPECT_TRUE(Shows(m, "tessarin mock start --scenario 'deep focus' --web --duration 1h --port 9000"));
}

// The project's mock settings are what the commands take without a flag: the forms
// start from them and leave a value equal to them out of the command line they show.
TEST(FlowForms, MockFormsFollowTheProjectsSettings) {
  Defaults d;
  d.ProjectMock = {"", "focus", "garmin", 9000};
  d.Mock.Vendor = "garmin";
  d.Mock.Port = 9000;
  d.Mock.Host = "127.0.0.1";
  d.Mock.Scenario = "focus";
  d.Replay.Port = 9000;
  Model m = TestModel(WithDefaults(d));
  m.mock.mockScenario = "focus";
  openMockForm(m);
  EXPECT_EQ(m.forms.form->Str("port"), "9000");
  // Without project settings the first mock form starts with whoop even when Mock.Vendor is
  // garmin; here ProjectMock makes garmin the starting vendor.
  EXPECT_EQ(m.forms.form->Str("vendor"), "garmin");
  EXPECT_EQ(formCommand(m, false), "tessarin mock start") << "the settings' port, vendor and scenario need no flag";
  m.forms.form->field("port")->Value = "8787";
  EXPECT_EQ(formCommand(m, false), "tessarin mock start --port 8787") << "the built-in port is no longer the default";
  // Back to the project's port, so the scenario is the only difference left in the next command.
  m.forms.form->field("port")->Value = "9000";
  m.mock.mockScenario = "baseline";
  // Baseline needs no flag when no settings exist, but here the project's default is focus, so it
  // has to be spelled out.
  EXPECT_EQ(formCommand(m, false), "tessarin mock start --scenario baseline");
  m.forms.form->field("vendor")->Value = "whoop";
  EXPECT_EQ(formCommand(m, false), "tessarin mock start --scenario baseline --vendor whoop");

  m.mock.mockScenario = "focus";
  openRecordForm(m);
  m.forms.form->field("out")->Value = "r.ndjson";
  m.forms.form->field("vendor")->Value = "garmin";
  // The vendor equals the project's and is left out, while the duration is written even though 5m
  // is merely the form's own fallback.
  EXPECT_EQ(formCommand(m, false), "tessarin mock record --out r.ndjson --duration 5m");

  openReplayForm(m);
  EXPECT_EQ(m.forms.form->Str("port"), "9000");
  m.forms.form->field("in")->Value = "r.ndjson";
  EXPECT_EQ(formCommand(m, false), "tessarin mock replay --in r.ndjson");
}

// Starts an action by name without passing through a form. An unknown name returns an empty
// command and leaves the model on the home view.
TEST(FlowForms, BootDirect) {
  Model m = TestModel();
  bootDirect(m, "sync");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "Sync");
  EXPECT_TRUE(m.act.actionRerun);
  // A failed sync offers "r", which runs it again as a new action.
  ActionResult failed;
  failed.Title = "Sync";
  failed.ErrText = "Sync is not available";
  // The done message has to carry the sequence number of the running action. Keeping it also lets
  // the retry be recognised as a new run, by its higher number.
  const std::uint64_t first = m.act.actionSeq;
  testing::Step(m, actionDoneMsg{failed, first});
  ASSERT_FALSE(m.act.actionBusy);
  EXPECT_TRUE(Shows(m, "r  retry"));
  Key(m, "r");
  EXPECT_TRUE(m.act.actionBusy);
  EXPECT_GT(m.act.actionSeq, first);
  EXPECT_EQ(m.act.actionTitle, "Sync");
  Model l = TestModel();
  bootDirect(l, "logout");
  EXPECT_EQ(l.act.actionTitle, "Sign out");
  Model n = TestModel();
  EXPECT_FALSE(static_cast<bool>(bootDirect(n, "other")));
  EXPECT_EQ(n.nav.view, kHome);
}

TEST(FlowForms, OrviCredentialStep) {
  Deps d;
  // The saver's returned text says where the credential went; "file" leads to the note about
  // encrypted storage checked at the end.
  d.OrviSaveCredential = [](const std::string&, const std::string&) -> lib::Result<std::string> { return "file"; };
  Model m = TestModel(d);
  openOrviKeyForm(m, "");
  m.forms.form->field("apikey")->Value = std::string(kOrviSecretKeyPrefix) + "live_abc123";
  // With the secret still empty the submit is refused and the form stays open with its error, so
  // the next line can fill the missing field on the same form.
  submitForm(m);
  EXPECT_EQ(m.forms.form->err, "Both the API key and the signing secret are needed.");
  m.forms.form->field("secret")->Value = "sig";
  submitForm(m);
  EXPECT_FALSE(m.forms.form);
  EXPECT_EQ(m.nav.view, kOrvi);
  EXPECT_EQ(m.orvi.orviSecret, "sig");
  // An ASSERT, because the line below indexes the first turn.
  ASSERT_EQ(m.orvi.orviTurns.size(), 1u);
  EXPECT_EQ(m.orvi.orviTurns[0].Content, "No system keyring here: saved encrypted in ~/.tessarin (owner-only). /forget removes it.");
}

}  // namespace
}  // namespace tui
