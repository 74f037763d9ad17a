/*
 * Checks the interface's information cards, sign-in status, sign-out and appearance settings
 * against a real command tree. The fixture gives each test a temporary home, a replaced
 * environment and its own root command, then undoes these process-wide changes. A test stores a
 * token, sets a flag or writes the user's YAML file, calls the function behind a card, and looks
 * for fragments of text in the rendered document. Tests that write or remove the settings file
 * directly and then depend on the result call cli::reloadUserSettings, while saving through
 * tuiSaveAppearance is expected to need no such call.
 */
#include "commands/ui/ui_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/root.h"
#include "auth/manager.h"
#include "cli/prerun.h"
#include "config/config.h"
#include "httpc/testing/fake_platform.h"
#include "lib/testutil.h"
#include "mcp/mcp_doc.h"
#include "ui/painter.h"

namespace uicmd {
namespace {

// A card's document as plain text: no escapes between a value and its note.
std::string infoPlain(const ui::Doc& d) {
  // The config card checks search for text that spans two columns, such as "ember   user", and an
  // escape between the value and its source would split that match.
  return d.Render(ui::Painter(theme::Theme{}, false, theme::Profile::Ascii), 120);
}

// The process's own tree, a clean home and environment, nobody signed in.
class InfoGlue : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: members go in reverse order, and the scoped
  // environment and home below still name this folder while they are being undone.
  lib::testing::TempDir home;
  std::unique_ptr<lib::cmd::Command> root = app::NewRoot();
  // Read while the fixture is constructed, before SetUp installs root. TearDown puts it back
  // before root is destroyed, so the global pointer is not left on a dead tree.
  lib::cmd::Command* savedRoot = cli::RootCommand();
  std::optional<config::ScopedEnv> env;
  std::optional<config::ScopedHome> scopedHome;
  // CI in the test run's own environment turns motion off for the process (read outside
  // the replaceable lookup), which the appearance card would report as an override.
  std::optional<std::string> savedCI;
  void SetUp() override {
    // The value is copied into a string before unsetenv, because the pointer from getenv may not
    // survive a change to the environment.
    if (const char* ci = std::getenv("CI")) savedCI = ci;
    unsetenv("CI");
    cli::SetRootCommand(root.get());
    Use({});
  }
  void TearDown() override {
    cli::SetRootCommand(savedRoot);
    if (savedCI) setenv("CI", savedCI->c_str(), 1);
  }
  // Replaces the environment and home for the rest of the test. Both old scopes are undone before
  // either new one is made. The three assignments come after the caller's values, so an entry in
  // extra under one of those keys is overwritten and a test cannot leave the temporary home by
  // accident.
  void Use(std::map<std::string, std::string> extra) {
    env.reset();
    scopedHome.reset();
    extra["HOME"] = home.str();
    extra["TESSARIN_DISABLE_KEYRING"] = "1";
    extra["TESSARIN_API_URL"] = "http://127.0.0.1:9";
    env.emplace(lib::testing::Env(std::move(extra)));
    scopedHome.emplace(home.str());
  }
  // Only the path: a test that writes here must first create the .tessarin folder, since an output
  // stream does not create directories.
  std::string userFile() const { return home.str() + "/.tessarin/config.yaml"; }
};

TEST_F(InfoGlue, SignedOutCardsCarryTheirCodeAndJump) {
  tui::ActionResult w = tuiWhoami({});
  EXPECT_FALSE(w.OK);
  EXPECT_EQ(w.Title, "Whoami");
  EXPECT_EQ(w.ErrText, "Not signed in.");
  EXPECT_EQ(w.Hint, "Sign in, then try again.");
  EXPECT_FALSE(w.Goto.empty());

  tui::ActionResult d = tuiDoctor({}, {});
  EXPECT_EQ(d.Title, "Doctor");
  std::string report = d.Doc.Render(ui::Painter(), 120);
  EXPECT_NE(report.find("not signed in"), std::string::npos) << report;
  // The target is compared with whoami's and not with a fixed name, so the sign-in screen may be
  // renamed as long as both cards still lead to the same place.
  EXPECT_EQ(d.Goto, w.Goto) << "the first fix is the sign-in";
  EXPECT_TRUE(d.Hint.empty());
}

TEST_F(InfoGlue, StatusFromTheStoredSignIn) {
  tui::Status out = tuiStatus();
  EXPECT_FALSE(out.LoggedIn);
  EXPECT_FALSE(out.Version.empty());
  // The token's iat claim is the current time in whole seconds, so the token is fresh on each run;
  // a fixed number would grow older with time.
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string token = httpc::testing::MakeJWT(
      R"({"sub":"u1","email":"dev@example.com","org_id":"org_acme_x1","org_name":"Acme","org_tier":"pro","iat":)" +
      std::to_string(now) + "}");
  // A false result means no error, so ASSERT_FALSE is the success check here and for the sign-out
  // calls below.
  ASSERT_FALSE(auth::NewTokenManagerWithDefaults().LoginWithCIToken(token));
  tui::Status in = tuiStatus();
  EXPECT_TRUE(in.LoggedIn);
  EXPECT_EQ(in.Email, "dev@example.com");
  EXPECT_EQ(in.Org, "org_acme_x1");
  EXPECT_EQ(in.OrgName, "Acme");
  EXPECT_EQ(in.Plan, "pro");

  // Signed in, whoami and auth status are the commands' documents.
  tui::ActionResult who = tuiWhoami({});
  ASSERT_TRUE(who.OK) << who.ErrText;
  const std::string account = who.Doc.Render(ui::Painter(), 100);
  EXPECT_NE(account.find("dev@example.com"), std::string::npos) << account;
  EXPECT_NE(account.find("Acme"), std::string::npos) << account;
  tui::ActionResult status = tuiAuthStatus({});
  EXPECT_TRUE(status.OK);
  EXPECT_EQ(status.Title, "Auth status");
  EXPECT_EQ(status.Goto, "authrefresh") << "offers the sign-in refresh";
  const std::string stored = status.Doc.Render(ui::Painter(), 100);
  EXPECT_NE(stored.find("credentials.enc"), std::string::npos) << stored;

  // Sign-out without revoke: the stored tokens go, nothing is sent (the API base is a
  // closed port, so a request would fail the sign-out).
  EXPECT_FALSE(tuiLogout({}, {.Revoke = false}));
  EXPECT_FALSE(tuiStatus().LoggedIn);
  EXPECT_FALSE(auth::NewTokenManagerWithDefaults().HasValidOrRefreshableSession());
  // With revoke asked for but no session stored, the call still reports no error although the API
  // address is a closed port.
  EXPECT_FALSE(tuiLogout({}, {.Revoke = true})) << "nothing to sign out of: nothing done";
}

TEST_F(InfoGlue, InfoCardsRunTheirCommands) {
  tui::ActionResult c = tuiConfigShow({});
  EXPECT_TRUE(c.OK) << c.ErrText;
  EXPECT_EQ(c.Title, "Config");
  EXPECT_TRUE(c.Body.empty()) << "the document, not captured text: " << c.Body;
  const std::string settings = infoPlain(c.Doc);
  EXPECT_NE(settings.find("APPEARANCE"), std::string::npos) << settings;
  // Finds the theme row and cuts it at its newline, so "tide" and "default" must both stand on
  // that row and not just somewhere in the card. Were it the last line without a newline, substr
  // would run to the end of the text.
  const std::size_t theme = settings.find("theme ");
  ASSERT_NE(theme, std::string::npos) << settings;
  const std::string themeRow = settings.substr(theme, settings.find('\n', theme) - theme);
  EXPECT_NE(themeRow.find("tide"), std::string::npos) << themeRow;
  EXPECT_NE(themeRow.find("default"), std::string::npos) << themeRow;
  tui::ActionResult v = tuiVersion({});
  EXPECT_TRUE(v.OK) << v.ErrText;
  EXPECT_EQ(v.Title, "Version");
  const std::string build = v.Doc.Render(ui::Painter(), 100);
  EXPECT_NE(build.find("linux/amd64"), std::string::npos) << build;
  EXPECT_NE(build.find("Commit"), std::string::npos) << build;
  tui::ActionResult m = tuiMCPInfo({});
  EXPECT_TRUE(m.OK) << m.ErrText;
  EXPECT_EQ(m.Title, "MCP");
  const std::string tools = m.Doc.Render(ui::Painter(), 100);
  EXPECT_NE(tools.find("tessarin mcp serve"), std::string::npos) << tools;
  EXPECT_NE(tools.find("mock_start"), std::string::npos) << "the tool table: " << tools;
  EXPECT_NE(tools.find("CLI version and build"), std::string::npos) << tools;
  tui::ActionResult e = tuiEnv({});
  EXPECT_TRUE(e.OK);
  EXPECT_EQ(e.Title, "Env");
  const std::string paths = e.Doc.Render(ui::Painter(), 100);
  EXPECT_NE(paths.find("APP PROJECT"), std::string::npos) << paths;
  EXPECT_NE(paths.find("PATHS"), std::string::npos) << paths;
  // From here on the cards run with no global tree. TearDown sets the saved root again, so the
  // test need not do it.
  cli::SetRootCommand(nullptr);
  EXPECT_TRUE(tuiVersion({}).OK) << "the version card needs no command tree";
  EXPECT_TRUE(tuiMCPInfo({}).OK) << "nor does the MCP card";
  EXPECT_TRUE(tuiEnv({}).OK) << "nor the env card";
  // The tool list is process-wide, so emptying it must be followed by the rebuild below, or later
  // tests in the process would find no tools.
  mcp::setMCPTools({});
  tui::ActionResult none = tuiMCPInfo({});
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.ErrText, "MCP is not available");
  // The new tree is built before the old one is deleted, and the global root is already null, so
  // nothing points at the deleted tree.
  root = app::NewRoot();  // the mcp group hands its tools over again
  EXPECT_TRUE(tuiMCPInfo({}).OK);
}

// The env card inspects the directory the env command's --project-dir names, and the
// config card shows a theme saved in the user file with that file as its source.
TEST_F(InfoGlue, EnvAndConfigCardsFollowTheirSettings) {
  lib::testing::TempDir app;
  { std::ofstream(app.str() + "/Package.swift") << "// swift-tools-version:5.9\n"; }
  lib::cmd::Command* envCmd = root->Find({"env"}).cmd;
  ASSERT_NE(envCmd, nullptr);
  // The flag set is held by value, yet a change made through the looked-up flag shows in the card,
  // so the flag's state is shared with the command in the fixture's tree.
  lib::cmd::FlagSet fs = envCmd->Flags();
  lib::cmd::Flag* dir = fs.Lookup("project-dir");
  ASSERT_NE(dir, nullptr);
  ASSERT_FALSE(dir->set(app.str()));
  const std::string ios = tuiEnv({}).Doc.Render(ui::Painter(), 120);
  EXPECT_NE(ios.find("iOS app"), std::string::npos) << ios;
  EXPECT_NE(ios.find(app.str()), std::string::npos) << ios;
  ASSERT_FALSE(dir->set("  "));
  const std::string here = tuiEnv({}).Doc.Render(ui::Painter(), 120);
  EXPECT_EQ(here.find(app.str()), std::string::npos) << "a blank directory is the working one: " << here;
  ASSERT_FALSE(dir->set("."));

  std::filesystem::create_directories(home.str() + "/.tessarin");
  { std::ofstream(userFile()) << "ui:\n  theme: ember\n"; }
  // The file was written behind the settings code's back, so it has to be read again before the
  // card can show "ember".
  cli::reloadUserSettings();
  const std::string saved = infoPlain(tuiConfigShow({}).Doc);
  // The spaces are part of the check: they tie the value to its source column on one row.
  EXPECT_NE(saved.find("ember   user"), std::string::npos) << saved;
  // Settings outlive the test within the process, so the file is removed and the settings reloaded
  // to keep "ember" out of the next test.
  std::filesystem::remove(userFile());
  cli::reloadUserSettings();
}

TEST_F(InfoGlue, AppearanceNamesTheFirstOverride) {
  tui::Appearance plain = tuiAppearance();
  EXPECT_EQ(plain.Theme, "tide");
  EXPECT_EQ(plain.ThemeFrom, "default");
  EXPECT_EQ(plain.Override, "");
  // Builds the appearance from the current settings and a made-up environment, leaving the real
  // one alone. The map is captured by value because the lookup is stored in the inputs, and an
  // absent name gives nullopt, not an empty string.
  auto with = [](std::map<std::string, std::string> vars) {
    workspace::ConfigShowInputs in;
    in.settings = cli::CurrentSettings();
    in.getenv = [vars](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return appearanceFrom(workspace::collectConfigShowFrom(in));
  };
  EXPECT_EQ(with({{"TESSARIN_THEME_MODE", "light"}}).Override, "TESSARIN_THEME_MODE sets mode for this session");
  // Both variables are set but only the theme is named, since the result holds one override and
  // theme comes before mode.
  EXPECT_EQ(with({{"TESSARIN_THEME", "ember"}, {"TESSARIN_THEME_MODE", "light"}}).Override,
            "TESSARIN_THEME sets theme for this session");
  EXPECT_EQ(appearanceOverride("motion", "project", ".tessarin/config.yaml"), "this project's config sets motion");
  EXPECT_EQ(appearanceOverride("theme", "flag", "--theme"), "--theme sets theme for this session");
  // A value from the user file does not count as an override, so the text is empty whatever the
  // third argument says.
  EXPECT_EQ(appearanceOverride("theme", "user", "x"), "");
}

TEST_F(InfoGlue, SavingKeepsTheFilesOtherKeysAndIsSeenAfterwards) {
  std::filesystem::create_directories(home.str() + "/.tessarin");
  { std::ofstream(userFile()) << "# mine\nplatform:\n  org: org_keep\nui:\n  theme: tide\n"; }
  tui::Appearance a = tuiAppearance();
  // Starts from the appearance in force and changes three fields, as an editing form would.
  a.Theme = "ember";
  a.Mode = "light";
  a.Motion = "off";
  auto path = tuiSaveAppearance(a);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, userFile());
  std::stringstream text;
  text << std::ifstream(userFile()).rdbuf();
  EXPECT_NE(text.str().find("org: org_keep"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("theme: ember"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("mode: light"), std::string::npos) << text.str();
  ASSERT_TRUE(cli::CurrentSettings().user);
  // No reload is called between the save and this read, so the save itself has to refresh the
  // settings in memory.
  tui::Appearance after = tuiAppearance();
  EXPECT_EQ(after.Theme, "ember");
  EXPECT_EQ(after.Mode, "light");
  EXPECT_EQ(after.ThemeFrom, "user");
}

TEST_F(InfoGlue, SavingWritesOnlyTheGivenKeys) {
  std::filesystem::create_directories(home.str() + "/.tessarin");
  // "signal" differs from the default "tide", so finding it later proves that the file's own value
  // was kept.
  const std::string before = "# mine\nui:\n  theme: signal\n  mode: dark\n";
  { std::ofstream(userFile()) << before; }
  auto read = [this] {
    std::stringstream text;
    text << std::ifstream(userFile()).rdbuf();
    return text.str();
  };
  // An empty field means "not given". With all of them empty the save still returns the path, but
  // the file must match byte for byte.
  tui::Appearance none;
  auto path = tuiSaveAppearance(none);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, userFile());
  EXPECT_EQ(read(), before) << "nothing given, nothing written";

  // Only motion is given: its key is added to the ui section, while theme and mode keep their
  // values.
  tui::Appearance motion;
  motion.Motion = "reduced";
  path = tuiSaveAppearance(motion);
  ASSERT_TRUE(path) << path.error().Message();
  const std::string after = read();
  EXPECT_NE(after.find("theme: signal"), std::string::npos) << after;
  EXPECT_NE(after.find("mode: dark"), std::string::npos) << after;
  EXPECT_NE(after.find("motion: reduced"), std::string::npos) << after;
  const tui::Appearance seen = tuiAppearance();
  EXPECT_EQ(seen.Motion, "reduced") << "the saved value is seen afterwards";
  EXPECT_EQ(seen.MotionFrom, "user");
  std::filesystem::remove(userFile());
  cli::reloadUserSettings();
}

}  // namespace
}  // namespace uicmd
