// init's settings template and the home-directory test behind its refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "commands/config/init.h"
#include "config/config.h"
#include "lib/strutil.h"
#include "lib/testutil.h"
#include "lockfile/lockfile.h"
#include "ui/docs_util.h"

namespace configcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;

// Splits the template into lines so tests can address them by index. The final newline has to be
// checked on the whole text, because getline removes it and the lines would look the same without
// it.
std::vector<std::string> TemplateLines(const std::string& type) {
  std::string text = workspace::projectConfigTemplate(type);
  EXPECT_TRUE(text.ends_with("\n"));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(InitTemplate, FortyCommentedLines) {
  auto lines = TemplateLines("none");
  ASSERT_EQ(lines.size(), 40u);
  // Each line must be blank or a comment, so a freshly written file changes no setting until
  // someone uncomments a line.
  for (const auto& l : lines) EXPECT_TRUE(l.empty() || l.starts_with("#")) << "a live setting: " << l;
  // Indexes count from zero, so this is the eighth line. Adding or removing a template line above
  // one of these shifts it and breaks the comparison, and the spacing before the trailing comments
  // is compared too.
  EXPECT_EQ(lines[7], "# Detected app: no iOS, Android or Flutter app found");
  EXPECT_EQ(lines[20], "#   domain: api.tessarin.local   # used with --https");
  EXPECT_EQ(lines[30], "#   theme: tide               # tide, ember, signal, mono");
  EXPECT_EQ(lines[11], "#   scenario: baseline        # tessarin mock list-scenarios");
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"ios", "iOS app"}, {"android", "Android app"}, {"flutter", "Flutter app"}, {"multi", "multi-platform app"}};
  for (const auto& [type, label] : labels) EXPECT_EQ(TemplateLines(type)[7], "# Detected app: " + label);
}

TEST(InitProject, SignedInSkipsTheLoginStep) {
  lib::testing::TempDir tmp;
  workspace::initResult r;
  // The two flags are force, off, and signed in, on. That leaves three next steps, with installing
  // the runtime last. The directory is new, so nothing is replaced and the JSON has no backup key.
  ASSERT_FALSE(workspace::initProject(tmp.str(), false, true, r));
  ASSERT_EQ(r.next.size(), 3u);
  EXPECT_EQ(r.next[2].command, "tessarin install runtime");
  EXPECT_TRUE(r.created);
  auto v = workspace::initResultJSON(r);
  EXPECT_EQ(v.begin().key(), "created");
  EXPECT_FALSE(v.contains("backup"));
}

TEST(InitProject, UserConfigDirectoryIsFoundThroughLinks) {
  lib::testing::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  fs::create_directory_symlink(home, tmp.path() / "link");
  // home2 begins with the same letters as home, so comparing paths as plain text prefixes would
  // wrongly take it for the home directory.
  fs::create_directories(tmp.path() / "home2");
  config::ScopedHome scoped(home.string());
  EXPECT_TRUE(workspace::isUserConfig((home / ".tessarin/config.yaml").string()));
  EXPECT_TRUE(workspace::isUserConfig((tmp.path() / "link/.tessarin/config.yaml").string()));
  // None of the settings files exist, and neither does the app directory in this path, so the test
  // must give its answer without needing the full path on disk.
  EXPECT_TRUE(workspace::isUserConfig((home / "app/../.tessarin/config.yaml").string()));
  EXPECT_FALSE(workspace::isUserConfig((tmp.path() / "home2/.tessarin/config.yaml").string()));
  EXPECT_FALSE(workspace::isUserConfig((home / "app/.tessarin/config.yaml").string()));
  {
    // Without a home directory there are no personal settings to protect, so even the path that
    // matched above no longer counts.
    config::ScopedHome none(std::nullopt);
    EXPECT_FALSE(workspace::isUserConfig((home / ".tessarin/config.yaml").string()));
  }
}

}  // namespace
}  // namespace configcmd
