// The settings paths come out the same whatever form HOME and the folder are given in:
// clean paths are taken as they stand, other forms are cleaned first.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/testutil.h"

namespace config {
namespace {

namespace fs = std::filesystem;

TEST(SettingsPathForms, HomeAndUserConfigPathAreCleaned) {
  lib::testing::TempDir tmp;
  const std::string home = (tmp.path() / "home").string();
  // The sub folder really exists, so the forms that go through "sub/.." name a real directory.
  fs::create_directories(home + "/sub");
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> home;  // what HomeDir gives
  };
  // The root keeps its only slash, while an empty HOME counts the same as an unset one: neither
  // gives a home.
  const std::vector<Case> cases = {
      {home, home},
      {home + "/", home},
      {home + "//", home},
      {home + "/.", home},
      {home + "/sub/..", home},
      {home + "/./sub/../", home},
      {"/", "/"},
      {"//", "/"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedHome scope(c.given);
    const std::string label = c.given.value_or("(none)");
    EXPECT_EQ(HomeDir(), c.home) << label;
    // For home "/" the prefix is dropped before joining, so the expected path is
    // "/.tessarin/config.yaml" and not one with two slashes. Without a home the path is empty.
    EXPECT_EQ(UserConfigPath(), c.home ? (*c.home == "/" ? "" : *c.home) + "/.tessarin/config.yaml" : "") << label;
  }
}

// Only p holds a .tessarin folder, so a search from a/b has to climb two levels, and the answer
// must be spelled as root whatever the starting form.
TEST(SettingsPathForms, ProjectRootFromAnyFormOfTheFolder) {
  lib::testing::TempDir tmp;
  const std::string root = (tmp.path() / "p").string();
  fs::create_directories(root + "/.tessarin");
  fs::create_directories(root + "/a/b");
  ScopedHome scope((tmp.path() / "home").string());
  for (const std::string& dir : {root + "/a/b", root + "/a/b/", root + "//a/b", root + "/a/./b", root + "/a/b/../b",
                                 root + "/a/b/../../a", root, root + "/"}) {
    EXPECT_EQ(FindProjectRoot(dir), root) << dir;
  }
}

TEST(SettingsPathForms, ProjectSettingsFileUnderTheRoot) {
  lib::testing::TempDir tmp;
  const std::string root = (tmp.path() / "p").string();
  fs::create_directories(root + "/.tessarin");
  fs::create_directories(root + "/a");
  {
    FILE* f = std::fopen((root + "/.tessarin/config.yaml").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("mock:\n  port: 9100\n", f);
    std::fclose(f);
  }
  ScopedHome scope((tmp.path() / "home").string());
  // Starts one level below the root with a trailing slash, so the search must climb and the
  // returned path must still come out clean.
  auto got = LoadProjectConfigFrom(root + "/a/");
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  EXPECT_EQ(got.path, root + "/.tessarin/config.yaml");
  // The file was not just located: its contents were loaded as well.
  EXPECT_TRUE(got.config);
}

}  // namespace
}  // namespace config
