// The interface's runs of the install road: each sees its own record's values and
// progress hook, and the commands' option values are as before afterwards, whether the
// run failed, succeeded or threw.
#include "registry/install_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "cli/errors.h"
#include "commands/install/sync.h"
#include "lib/testutil.h"

namespace installcmd {
namespace {

InstallOptions commandLineValues() {
  InstallOptions o;
  o.version = "v9";
  o.channel = "stable";
  o.platform = "android";
  o.project_dir = "/elsewhere";
  o.cache_dir = "/cache";
  o.variant = "lab";
  return o;
}

void expectCommandLineValues(const std::string& what) {
  EXPECT_EQ(installOpts().version, "v9") << what;
  EXPECT_EQ(installOpts().channel, "stable") << what;
  EXPECT_EQ(installOpts().platform, "android") << what;
  EXPECT_EQ(installOpts().project_dir, "/elsewhere") << what;
  EXPECT_EQ(installOpts().cache_dir, "/cache") << what;
  EXPECT_EQ(installOpts().variant, "lab") << what;
  EXPECT_FALSE(static_cast<bool>(installOpts().transfer)) << what << ": no hook left behind";
}

class InterfaceRuns : public ::testing::Test {
 protected:
  lib::testing::TempDir tmp;
  InstallRunFunc savedRun = runtimeInstallRun();
  void SetUp() override {
    fillInstallRuns();
    installOpts() = commandLineValues();
    syncOpts().project_dir = "/from-flag";
  }
  void TearDown() override {
    runtimeInstallRun() = savedRun;
    installOpts() = {};
    syncOpts() = {};
    runtimeOpts() = {};
  }
};

TEST_F(InterfaceRuns, AFailedInstallPutsTheValuesBack) {
  registry::InstallRun r;
  r.targets = {"runtime"};
  r.project_dir = (tmp.path() / "missing").string();
  int reports = 0;
  r.on_transfer = [&reports](const std::string&, const std::string&, std::int64_t, std::int64_t) { ++reports; };
  lib::Error err = registry::installRuns().install(r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Project directory not found"), std::string::npos) << err.Message();
  const auto* coded = err.As<cli::CLIError>();
  ASSERT_NE(coded, nullptr);
  EXPECT_NE(coded->Detail.find(r.project_dir), std::string::npos) << "the record's folder, not the flag's: " << coded->Detail;
  expectCommandLineValues("install");
}

TEST_F(InterfaceRuns, AFailedSyncPutsItsFolderBack) {
  registry::SyncRun r;
  r.project_dir = tmp.str();
  lib::Error err = registry::installRuns().sync(r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("No tessarin.lock found"), std::string::npos) << err.Message();
  EXPECT_EQ(syncOpts().project_dir, "/from-flag");
  EXPECT_FALSE(static_cast<bool>(syncOpts().transfer));
}

TEST_F(InterfaceRuns, TheUpgradeSeesItsOwnValuesAndHook) {
  struct Case {
    const char* name;
    bool fails, throws;
  };
  for (const Case& c : {Case{"succeeds", false, false}, Case{"fails", true, false}, Case{"throws", false, true}}) {
    InstallOptions seen;
    bool hooked = false;
    int reports = 0;
    runtimeInstallRun() = [&](const std::vector<std::string>&) -> lib::Error {
      seen = installOpts();
      if (const TransferCallback& cb = installOpts().transfer) {
        hooked = true;
        cb("tessarin-core-runtime", "lib.so", 1, 2);
      }
      if (c.throws) throw std::runtime_error("boom");
      return c.fails ? lib::Err("install failed") : lib::Error{};
    };
    registry::RuntimeUpgradeRun r;
    r.project = tmp.str();
    r.platform = "ios";
    r.on_transfer = [&reports](const std::string&, const std::string&, std::int64_t, std::int64_t) { ++reports; };
    if (c.throws) {
      EXPECT_THROW((void)registry::installRuns().runtime_upgrade(r), std::runtime_error) << c.name;
    } else {
      EXPECT_EQ(static_cast<bool>(registry::installRuns().runtime_upgrade(r)), c.fails) << c.name;
    }
    EXPECT_EQ(seen.platform, "ios") << c.name;
    EXPECT_EQ(seen.project_dir, tmp.str()) << c.name;
    EXPECT_EQ(seen.channel, "latest") << c.name;
    EXPECT_TRUE(hooked) << c.name;
    EXPECT_EQ(reports, 1) << c.name;
    expectCommandLineValues(c.name);
    EXPECT_EQ(runtimeOpts().upgrade_project, ".") << c.name;
    EXPECT_EQ(runtimeOpts().upgrade_platform, "") << c.name;
  }
}

TEST_F(InterfaceRuns, RuntimeInstallTakesItsFolders) {
  registry::RuntimeInstallRun r;
  r.from = (tmp.path() / "no-build").string();
  r.project = tmp.str();
  lib::Error err = registry::installRuns().runtime_install(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(runtimeOpts().install_from, "");
  EXPECT_EQ(runtimeOpts().install_project, ".");
}

}  // namespace
}  // namespace installcmd
