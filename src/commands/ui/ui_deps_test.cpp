/*
 * Checks the form defaults against a real command tree, the text of the replay speed, and which
 * callbacks the service record holds. Tests that need flags build their own tree, change flags
 * through Lookup, and call tuiDefaults again to see the effect. The session's organisation is
 * shared by the whole process, so the test that sets it clears it at the end. The record can be
 * built with or without a tree, and both cases are covered.
 */
#include "commands/ui/ui_deps.h"

#include <gtest/gtest.h>

#include "app/root.h"
#include "config/config.h"
#include "lib/cmd.h"

namespace uicmd {
namespace {

TEST(TUIDefaults, TheCommandsOwnDefaults) {
  auto root = app::NewRoot();
  // Has to come before tuiDefaults, which copies the organisation into the usage form.
  SetSessionOrg("org_123");
  tui::Defaults d = tuiDefaults(*root);
  EXPECT_EQ(d.Install.Channel, "latest");
  EXPECT_EQ(d.Install.Project, ".");
  EXPECT_EQ(d.Sync.Project, ".");
  EXPECT_EQ(d.Mock.Scenario, "baseline");
  EXPECT_EQ(d.Mock.Vendor, "whoop");
  EXPECT_EQ(d.Mock.Host, "127.0.0.1");
  EXPECT_EQ(d.Mock.Port, 8787);
  EXPECT_EQ(d.Mock.Rate, "50hz");
  EXPECT_EQ(d.Mock.Seed, 0);
  EXPECT_EQ(d.Mock.WebPort, 0) << "the option's own 8790 is not taken unless given";
  EXPECT_EQ(d.Local.Port, 8083);
  EXPECT_EQ(d.Local.WebPort, 8790);
  EXPECT_EQ(d.Local.HTTPSPort, 8443);
  EXPECT_EQ(d.Receiver.Host, "0.0.0.0");
  EXPECT_EQ(d.Receiver.Format, "json");
  EXPECT_EQ(d.Doctor.Port, 8787);
  EXPECT_EQ(d.Login.ClientID, "tessarin-cli");
  // Only the end of the address is compared, so the host in front of it may differ.
  EXPECT_TRUE(d.Login.AuthURL.ends_with("/auth/v1")) << d.Login.AuthURL;
  EXPECT_EQ(d.Orvi.Mode, "cloud_only");
  EXPECT_EQ(d.Record.Duration, "5m");
  EXPECT_EQ(d.Replay.Speed, "");
  EXPECT_EQ(d.Replay.Port, 8787);
  EXPECT_EQ(d.RuntimeInstall.Project, ".");
  EXPECT_EQ(d.Usage.Org, "org_123") << "the session's organisation, not the raw environment";
  SetSessionOrg("");
}

TEST(TUIDefaults, ExplicitSeedAndWebPortCount) {
  auto root = app::NewRoot();
  auto found = root->Find({"mock", "start"});
  ASSERT_NE(found.cmd, nullptr);
  // The set is a local object, but Lookup points at the command's own flags, so a change made
  // through it is seen by tuiDefaults, which gathers its own set.
  lib::cmd::FlagSet flags = found.cmd->Flags();
  ASSERT_FALSE(flags.Lookup("seed")->set("42"));
  // The value alone is not enough: the seed and web port are read only from a flag marked as
  // changed, and without this line the seed would stay 0.
  flags.Lookup("seed")->changed = true;
  ASSERT_FALSE(flags.Lookup("web-port")->set("9100"));
  flags.Lookup("web-port")->changed = true;
  tui::Defaults d = tuiDefaults(*root);
  EXPECT_EQ(d.Mock.Seed, 42);
  EXPECT_EQ(d.Mock.WebPort, 9100);
  flags.Lookup("seed")->reset();
  flags.Lookup("web-port")->reset();
}

// The mock forms start from the project's mock settings, as the commands do without a
// flag; a flag given on the command line still wins.
TEST(TUIDefaults, ProjectMockSettingsStandInForTheBuiltInOnes) {
  auto root = app::NewRoot();
  config::ProjectConfig project;
  // The spaces around the host are there to show that settings are trimmed before they reach the
  // forms.
  project.mock = config::MockConfig{.port = 9000, .host = " 0.0.0.0 ", .scenario = "focus", .vendor = "garmin"};
  tui::Defaults d = tuiDefaults(*root, project);
  EXPECT_EQ(d.ProjectMock.Port, 9000);
  EXPECT_EQ(d.ProjectMock.Host, "0.0.0.0");
  EXPECT_EQ(d.ProjectMock.Scenario, "focus");
  EXPECT_EQ(d.ProjectMock.Vendor, "garmin");
  EXPECT_EQ(d.Mock.Port, 9000);
  EXPECT_EQ(d.Mock.Host, "0.0.0.0");
  EXPECT_EQ(d.Mock.Scenario, "focus");
  EXPECT_EQ(d.Mock.Vendor, "garmin");
  EXPECT_EQ(d.Mock.Rate, "50hz") << "the settings have no rate";
  EXPECT_EQ(d.Record.Scenario, "focus");
  EXPECT_EQ(d.Record.Vendor, "garmin");
  EXPECT_EQ(d.Replay.Port, 9000);
  EXPECT_EQ(d.Replay.Host, "0.0.0.0");
  EXPECT_EQ(d.Doctor.Port, 8787) << "only the mock commands read the mock section";

  auto found = root->Find({"mock", "start"});
  ASSERT_NE(found.cmd, nullptr);
  lib::cmd::FlagSet flags = found.cmd->Flags();
  ASSERT_FALSE(flags.Lookup("port")->set("9300"));
  flags.Lookup("port")->changed = true;
  // Each call gathers the flags anew, so this one sees port 9300 on mock start. Replay has a port
  // flag of its own, still not given, and keeps the project's 9000.
  d = tuiDefaults(*root, project);
  EXPECT_EQ(d.Mock.Port, 9300) << "a given flag wins";
  EXPECT_EQ(d.Replay.Port, 9000) << "another command's flag";
  flags.Lookup("port")->reset();

  config::ProjectConfig partial;
  // Port 0 and a blank host are present in the settings but count as not set, so the flags'
  // defaults stay. Scenario and vendor are absent altogether.
  partial.mock = config::MockConfig{.port = 0, .host = "  "};
  d = tuiDefaults(*root, partial);
  EXPECT_EQ(d.Mock.Port, 8787) << "port 0 is not set";
  EXPECT_EQ(d.Mock.Host, "127.0.0.1") << "a blank host is not set";
  EXPECT_EQ(d.ProjectMock.Port, 0);
  EXPECT_EQ(d.ProjectMock.Host, "");
}

TEST(SpeedIfExplicit, ShortestText) {
  EXPECT_EQ(speedIfExplicit(1), "");
  EXPECT_EQ(speedIfExplicit(0), "");
  EXPECT_EQ(speedIfExplicit(2), "2");
  EXPECT_EQ(speedIfExplicit(0.25), "0.25");
  EXPECT_EQ(speedIfExplicit(0.5), "0.5");
  // The two sides of the switch in notation: 1e6 has exponent 6 and takes the exponent form, while
  // 100000 has exponent 5 and is written out.
  EXPECT_EQ(speedIfExplicit(1e6), "1e+06");
  EXPECT_EQ(speedIfExplicit(100000), "100000");
}

TEST(BuildTUIDeps, FieldsWithoutGlueStayEmpty) {
  tui::Defaults defaults;
  defaults.Login.NoBrowser = true;
  // No command tree is built in this test, so it expects only callbacks that do not depend on one.
  tui::Deps d = buildTUIDeps(defaults);
  EXPECT_FALSE(d.Version.empty());
  EXPECT_TRUE(d.NoBrowser);
  ASSERT_TRUE(d.Defaults);
  EXPECT_TRUE(d.Defaults().Login.NoBrowser);
  ASSERT_TRUE(d.MockEndpoints);
  EXPECT_EQ(d.MockEndpoints("127.0.0.1:8787").WS, "ws://127.0.0.1:8787/zxi");
  EXPECT_TRUE(d.Env && d.Whoami && d.Usage && d.Doctor && d.ConfigShow && d.ConfigPath && d.ShowVersion && d.MCPInfo &&
              d.AuthStatus && d.Appearance && d.SaveAppearance);
  EXPECT_TRUE(d.Install && d.Sync && d.RuntimeInstall && d.RuntimeUpgrade && d.RuntimeCurrent);
  EXPECT_TRUE(d.OrgList && d.ProjectList && d.APIKeyList && d.PlatformRemove && d.SwitchOrg);
  EXPECT_FALSE(d.WithTerminalReleased) << "Run fills it";
}

// The primers belong to the help group: the tree's explain command hands them over.
TEST(BuildTUIDeps, ExplainAndUpdateFromTheTree) {
  // Built for its side effect: creating the tree installs the hook that buildTUIDeps calls to fill
  // the explain callbacks, so it must come first.
  auto root = app::NewRoot();
  tui::Deps d = buildTUIDeps(tui::Defaults{});
  ASSERT_TRUE(d.ListExplain && d.Explain && d.RunExample);
  auto topics = d.ListExplain();
  ASSERT_FALSE(topics.empty());
  EXPECT_EQ(topics.front().Key, "consent");
  EXPECT_EQ(d.Explain({}, "zxi").Title, "Explain");
  // A command line that does not belong to the program is refused with a message in the result.
  EXPECT_EQ(d.RunExample({}, "ls -la").ErrText, "Only tessarin commands can run here");
  EXPECT_TRUE(d.UpdateCheck && d.CheckUpdateNotice && d.UpdateApply && d.UpdateRollback && d.NotifyDesktop);
}

}  // namespace
}  // namespace uicmd
