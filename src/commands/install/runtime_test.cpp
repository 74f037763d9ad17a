// The runtime commands' pieces: the checksum list, and upgrade's borrowing of the
// install options, which must come back whatever the install did.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/install/sync.h"
#include "lib/testutil.h"
#include "registry/testing/fake_registry.h"

namespace installcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;

// One list exercises what the parser tolerates: blank lines, a "./" prefix, a CRLF ending, a gap
// of three spaces and an upper-case digest.
TEST(RuntimeSums, CountsTheListedFiles) {
  lib::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "lib");
  // Each temporary stream closes at the end of its statement, so the content is on disk before the
  // check reads it.
  std::ofstream(tmp.path() / "a.so") << "a";
  std::ofstream(tmp.path() / "lib/b.so") << "b";
  std::ofstream(tmp.path() / "unlisted") << "anything";
  std::string a = registry::testing::Sha256Hex("a"), b = registry::testing::Sha256Hex("b");
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ofstream(tmp.path() / "SHA256SUMS") << "  \n" << a << "  ./a.so\r\n\n" << b << "   lib/b.so  \n";
  auto n = verifySHA256SUMS((tmp.path() / "SHA256SUMS").string(), tmp.str());
  ASSERT_TRUE(n) << n.error().Message();
  // Two entries match; the file "unlisted" adds nothing to the count.
  EXPECT_EQ(*n, 2);

  auto h = lockfile::fileSHA256((tmp.path() / "a.so").string());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, a);

  std::ofstream(tmp.path() / "SHA256SUMS", std::ios::trunc) << a << "  missing.so\n";
  n = verifySHA256SUMS((tmp.path() / "SHA256SUMS").string(), tmp.str());
  ASSERT_FALSE(n);
  // rfind with position 0 is a prefix test: the message must begin with the name of the file that
  // could not be hashed.
  EXPECT_EQ(n.error().Message().rfind("hash missing.so: ", 0), 0u) << n.error().Message();

  // 70 * 1024 is 71680 characters, above the 65536 limit, so the line is refused for its length
  // before it is split.
  std::ofstream(tmp.path() / "SHA256SUMS", std::ios::trunc) << std::string(70 * 1024, 'a') << "  a.so\n";
  EXPECT_FALSE(verifySHA256SUMS((tmp.path() / "SHA256SUMS").string(), tmp.str()));
}

// The options are shared objects reached by reference, so the test checks them twice: as the
// replaced install handler sees them, and again after the upgrade has returned.
TEST(RuntimeUpgrade, RunsInstallOnThePinnedVariantAndRestoresTheOptions) {
  lib::testing::TempDir tmp;
  InstallOptions before;
  // The values differ from those expected during the install, apart from the variant in the "edge"
  // case, so a field that leaks in or is not put back shows up.
  before.version = "v9";
  before.channel = "stable";
  before.platform = "android";
  before.project_dir = "/elsewhere";
  before.cache_dir = "/cache";
  before.variant = "edge";

  struct Case {
    std::string lock;  // empty: no lock file
    std::string variant;
  };
  // Spaces around the package name are tolerated. A plain core package, a foreign package, broken
  // JSON and a missing lock file all lead to an empty variant, not to a failure of their own.
  const std::vector<Case> cases = {
      {R"({"version":"1","package":"tessarin-core-runtime-lab","resolved_version":"v2.0.0"})", "lab"},
      {R"({"version":"1","package":" tessarin-core-runtime-edge ","resolved_version":"v2.0.0"})", "edge"},
      {R"({"version":"1","package":"tessarin-core-runtime","resolved_version":"v2.0.0"})", ""},
      {R"({"version":"1","package":"orvi-runtime","resolved_version":"v2.0.0"})", ""},
      {"not json", ""},
      {"", ""},
  };
  InstallRunFunc saved_run = runtimeInstallRun();
  for (const auto& c : cases) {
    // Without this, the last case, which writes no lock file, would read the one left by the round
    // before.
    fs::remove(tmp.path() / "tessarin.lock");
    if (!c.lock.empty()) std::ofstream(tmp.path() / "tessarin.lock") << c.lock;
    installOpts() = before;
    runtimeOpts().upgrade_project = tmp.str();
    runtimeOpts().upgrade_platform = "ios";
    InstallOptions seen;
    std::vector<std::string> words;
    // The handler refers to seen and words, which end with this round, so it must not be called
    // after the loop; each round installs a new one and the saved handler returns at the end.
    runtimeInstallRun() = [&](const std::vector<std::string>& w) {
      seen = installOpts();
      words = w;
      // Failing on purpose shows that the options are restored on the error path as well.
      return lib::Err("install failed");
    };
    lib::Error err = runRuntimeUpgrade();
    EXPECT_EQ(err.Message(), "install failed") << "the install's own result comes back";
    EXPECT_EQ(words, std::vector<std::string>{"runtime"});
    EXPECT_EQ(seen.variant, c.variant) << c.lock;
    EXPECT_EQ(seen.channel, "latest");
    EXPECT_EQ(seen.version, "");
    EXPECT_EQ(seen.cache_dir, "");
    EXPECT_EQ(seen.platform, "ios");
    EXPECT_EQ(seen.project_dir, tmp.str());
    EXPECT_EQ(installOpts().variant, "edge");
    EXPECT_EQ(installOpts().channel, "stable");
    EXPECT_EQ(installOpts().version, "v9");
    EXPECT_EQ(installOpts().platform, "android");
    EXPECT_EQ(installOpts().project_dir, "/elsewhere");
    EXPECT_EQ(installOpts().cache_dir, "/cache");
  }
  runtimeInstallRun() = saved_run;
  // The shared options outlive this test, so they are reset for whatever runs next in the same
  // process.
  installOpts() = {};
  runtimeOpts() = {};
}

}  // namespace
}  // namespace installcmd
