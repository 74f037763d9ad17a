/*
 * Checks the environment report in three stages: detecting the project type and app identifiers
 * from files, collecting the full report with its JSON form, and laying it out as text. Detection
 * tests build small directory trees with Tree and hand the root to the workspace functions, while
 * the EnvDoc tests fill an envInfo by hand, so their paths need not exist. Most rules sit in
 * tables of input and expected result, where a case's name or input is printed on failure. The
 * home directory is replaced during the tests that depend on it, so the developer's own settings
 * and sign-in stay out of the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "commands/config/env_cmd.h"
#include "config/config.h"
#include "lockfile/lockfile.h"
#include "ui/textfmt.h"
#include "workspace/env_info.h"

namespace configcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kApps = fs::path(TESSARIN_TESTDATA) / "apps";

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
    // The path is then made canonical because the temporary directory may itself be reached
    // through a link, and CollectedReport compares whole paths.
    std::string tmpl = (fs::temp_directory_path() / "env-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so a directory that
    // cannot be removed does not fail a test that has already passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Creates the files (relative paths, "dir/" for a directory) under a fresh directory.
  std::string Tree(const std::map<std::string, std::string>& files) {
    // The counter gives each call its own root, such as dir_/1 and then dir_/2. The cases of a
    // table therefore never see files left by the case before, which matters most where a case
    // expects nothing to be found.
    fs::path root = dir_ / std::to_string(++trees_);
    fs::create_directories(root);
    for (const auto& [name, text] : files) {
      fs::path p = root / name;
      // A directory entry ends here and its mapped text is ignored. Going on would try to open the
      // directory path as a file.
      if (name.ends_with("/")) {
        fs::create_directories(p);
        continue;
      }
      // An output stream does not create missing directories, so a nested name such as
      // ios/Runner.xcodeproj/project.pbxproj needs its parents made first.
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
    return root.string();
  }

  fs::path dir_;

 private:
  int trees_ = 0;
};

TEST_F(EnvTest, ProjectType) {
  struct Case {
    std::vector<std::string> files;
    const char* want;
  };
  // One marker file decides the type and two or more different ones give "multi", whichever they
  // are. The last three rows fix the limits of the match: the exact file name, directly in the
  // directory, with no check that it is a regular file.
  const Case cases[] = {
      {{}, "none"},
      {{"Package.swift"}, "ios"},
      {{"build.gradle"}, "android"},
      {{"pubspec.yaml"}, "flutter"},
      {{"Package.swift", "build.gradle"}, "multi"},
      {{"Package.swift", "pubspec.yaml"}, "multi"},
      {{"build.gradle", "pubspec.yaml"}, "multi"},
      {{"Package.swift", "build.gradle", "pubspec.yaml"}, "multi"},
      {{"build.gradle.kts"}, "none"},        // only the Groovy file counts
      {{"ios/Package.swift"}, "none"},        // only entries directly in the directory
      {{"build.gradle/"}, "android"},         // a directory of that name counts too
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files;
    // The files are created empty, so these results can rest on names alone and not on contents.
    for (const auto& f : c.files) files[f] = "";
    EXPECT_EQ(workspace::detectProjectType(Tree(files)), c.want) << ::testing::PrintToString(c.files);
  }
}

TEST(PickMainBundleID, Table) {
  struct Case {
    std::vector<std::string> matches;
    const char* want;
  };
  // Spaces and quotes around a match are stripped, and one that is then empty is passed over.
  // Among the rest, the first that does not look like a test target wins, so com.a.RunnerTests
  // loses to com.a.app even though it comes first. TEST2 shows that the test for this ignores case
  // and is not tied to the end of the name: otherwise com.a.TEST2 would beat com.a.UITests.
  const Case cases[] = {
      {{}, ""},
      {{" com.a.app "}, "com.a.app"},
      {{"\"com.a.app\""}, "com.a.app"},
      {{"  \"com.a.app\"  "}, "com.a.app"},
      {{"com.a.RunnerTests", "com.a.app"}, "com.a.app"},
      {{"com.a.UITests", "com.a.TEST2"}, "com.a.UITests"},  // every one a test target: the first
      {{"\"\"", "  ", "com.a.app"}, "com.a.app"},
      {{"\"\""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace::pickMainBundleID(c.matches), c.want) << ::testing::PrintToString(c.matches);
}

TEST_F(EnvTest, IOSBundleID) {
  // Wraps the given lines in a small build settings block. The caller supplies the line ends, and
  // an empty string gives a project file that exists but has no identifier, which the fall-through
  // cases rely on.
  auto pbx = [](std::string ids) {
    return "buildSettings = {\n" + ids + "\tPRODUCT_NAME = \"$(TARGET_NAME)\";\n};\n";
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* want;
  };
  // The search has two steps: ios/Runner.xcodeproj, then the first project by name in the
  // directory itself. A runner without an identifier moves on to the second step, but that step
  // does not move on: with A empty and B holding com.b, the result is empty. The semicolon is part
  // of the pattern, while the spaces around = and the quotes are optional.
  const Case cases[] = {
      {"the Flutter runner first",
       {{"ios/Runner.xcodeproj/project.pbxproj", pbx("PRODUCT_BUNDLE_IDENTIFIER = com.flutter.app;\n")},
        {"Native.xcodeproj/project.pbxproj", pbx("PRODUCT_BUNDLE_IDENTIFIER = com.native.app;\n")}},
       "com.flutter.app"},
      {"the first project by name",
       {{"Zeta.xcodeproj/project.pbxproj", pbx("PRODUCT_BUNDLE_IDENTIFIER = com.zeta;\n")},
        {"Alpha.xcodeproj/project.pbxproj", pbx("PRODUCT_BUNDLE_IDENTIFIER = com.alpha;\n")}},
       "com.alpha"},
      {"a runner without identifiers falls through",
       {{"ios/Runner.xcodeproj/project.pbxproj", pbx("")},
        {"App.xcodeproj/project.pbxproj", pbx("PRODUCT_BUNDLE_IDENTIFIER=\"com.app\";\n")}},
       "com.app"},
      {"test target listed first",
       {{"App.xcodeproj/project.pbxproj",
         pbx("PRODUCT_BUNDLE_IDENTIFIER = com.app.AppTests;\nPRODUCT_BUNDLE_IDENTIFIER = com.app;\n")}},
       "com.app"},
      {"an identifier without a semicolon is no match",
       {{"App.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.app\n"}},
       ""},
      {"only the first project by name is read",
       {{"A.xcodeproj/project.pbxproj", pbx("")},
        {"B.xcodeproj/project.pbxproj", pbx("PRODUCT_BUNDLE_IDENTIFIER = com.b;\n")}},
       ""},
      {"no project", {{"Package.swift", ""}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace::detectIOSBundleID(Tree(c.files)), c.want) << c.name;
}

TEST_F(EnvTest, AndroidApplicationID) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* want;
  };
  // The cases fix both the accepted spellings and the order of the files. The android directory
  // comes before app, and within it the .kts file before the Groovy one. A file that exists but
  // lacks applicationId does not end the search: the namespace line in the first file is not taken
  // as an identifier, so com.next from app/build.gradle is returned.
  const Case cases[] = {
      {"Kotlin script with =", {{"app/build.gradle.kts", "applicationId = \"com.k.app\"\n"}}, "com.k.app"},
      {"Groovy with single quotes", {{"app/build.gradle", "applicationId 'com.g.app'\n"}}, "com.g.app"},
      {"no space, no =", {{"app/build.gradle", "applicationId\"com.t.app\"\n"}}, "com.t.app"},
      {"the android directory first",
       {{"android/app/build.gradle", "applicationId \"com.flutter\"\n"},
        {"app/build.gradle.kts", "applicationId = \"com.native\"\n"}},
       "com.flutter"},
      {"kts before groovy",
       {{"android/app/build.gradle.kts", "applicationId = \"com.kts\"\n"},
        {"android/app/build.gradle", "applicationId \"com.groovy\"\n"}},
       "com.kts"},
      {"a file without the setting falls through",
       {{"android/app/build.gradle.kts", "namespace = \"com.ns\"\n"},
        {"app/build.gradle", "applicationId \"com.next\"\n"}},
       "com.next"},
      {"the first match of the file",
       {{"app/build.gradle", "applicationId \"com.first\"\napplicationId \"com.second\"\n"}},
       "com.first"},
      {"top-level build files are not read", {{"build.gradle", "applicationId \"com.top\"\n"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace::detectAndroidApplicationID(Tree(c.files)), c.want) << c.name;
}

// Runs the same detection on the checked-in sample apps. The kotlin tree shows that type and
// identifiers are found independently: its type is "none", yet it has an Android identifier, so
// callers must not skip the identifiers because of the type.
TEST_F(EnvTest, FixtureTrees) {
  const std::string multi = (kApps / "multi").string();
  EXPECT_EQ(workspace::detectProjectType(multi), "multi");
  auto ids = workspace::detectAppIDs(multi);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ios, "com.example.pulse");
  EXPECT_EQ(ids->android, "com.example.pulse.android");

  const std::string kotlin = (kApps / "kotlin").string();
  EXPECT_EQ(workspace::detectProjectType(kotlin), "none");
  ids = workspace::detectAppIDs(kotlin);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ios, "");
  EXPECT_EQ(ids->android, "dev.tessarin.sample");

  // With neither identifier found the result has no value at all, which differs from the kotlin
  // case above, where a value is present and only its iOS part is empty.
  EXPECT_FALSE(workspace::detectAppIDs(Tree({})));
}

TEST_F(EnvTest, CollectedReport) {
  // The home must be replaced before anything is collected, since the cache and config paths are
  // built from it. This home directory is never created, so there is no stored sign-in to find and
  // auth comes out as logged_in false.
  config::ScopedHome home((dir_ / "home").string());
  const std::string project = Tree({{"tessarin/vendor/", ""}, {"pubspec.yaml", ""}});
  workspace::envInfo e = workspace::collectEnvInfo(project);
  lib::json::Value v = e.ToJSON();
  std::vector<std::string> keys;
  // Collecting the keys by iteration checks their order as well as their presence, so adding or
  // moving a field in ToJSON means updating this list. The project has no lock file and no app
  // identifiers, and the report has no runtime or identifier key for them, not even an empty one.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gcc_version", "os", "arch", "cache_dir", "config_dir", "project_dir",
                                            "lockfile", "lock_exists", "vendor_dir", "vendor_exists", "project_type",
                                            "auth"}));
  // The expected value is fixed, so this test holds only where the report names Linux as the
  // system.
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["cache_dir"], (dir_ / "home/.tessarin/cache").string());
  EXPECT_EQ(v["config_dir"], (dir_ / "home/.tessarin").string());
  EXPECT_EQ(v["lockfile"], project + "/tessarin.lock");
  EXPECT_EQ(v["lock_exists"], false);
  EXPECT_EQ(v["vendor_dir"], project + "/tessarin/vendor");
  EXPECT_EQ(v["vendor_exists"], true);  // a directory
  EXPECT_EQ(v["project_type"], "flutter");
  EXPECT_EQ(v["auth"], lib::json::Value::parse(R"({"logged_in":false})"));

  // The directory as given stays in the report; the derived paths are cleaned.
  e = workspace::collectEnvInfo(".");
  EXPECT_EQ(e.project_dir, ".");
  EXPECT_EQ(e.lockfile, "tessarin.lock");
  EXPECT_EQ(e.vendor_dir, "tessarin/vendor");
  // The trailing slash must not show up as a double slash in the derived path.
  e = workspace::collectEnvInfo("../my-app/");
  EXPECT_EQ(e.lockfile, "../my-app/tessarin.lock");
}

TEST_F(EnvTest, NoHomeGivesRelativePaths) {
  // An empty optional stands for having no home directory at all. The paths then lose their
  // leading part and become relative, rather than starting at the root.
  config::ScopedHome home(std::nullopt);
  workspace::envInfo e = workspace::collectEnvInfo(Tree({}));
  EXPECT_EQ(e.cache_dir, ".tessarin/cache");
  EXPECT_EQ(e.config_dir, ".tessarin");
}

TEST(EnvRuntime, VariantTable) {
  struct Case {
    const char* package;
    const char* variant;
  };
  // The variant is what follows the known package name: edge, stable or lab here. The bare name
  // and a foreign package both give an empty variant, not an error. Spaces around the name are
  // ignored when the variant is worked out, but the package field keeps them as given.
  const Case cases[] = {{"tessarin-core-runtime-edge", "edge"},   {"tessarin-core-runtime-stable", "stable"},
                        {"tessarin-core-runtime-lab", "lab"},     {"tessarin-core-runtime", ""},
                        {" tessarin-core-runtime-lab ", "lab"},   {"acme-runtime", ""}};
  for (const Case& c : cases) {
    workspace::envRuntime r = workspace::envRuntimeOf(c.package, "2.1.0", "beta");
    EXPECT_EQ(r.variant, c.variant) << c.package;
    EXPECT_EQ(r.package, c.package);
    EXPECT_EQ(r.version, "2.1.0");
    EXPECT_EQ(r.channel, "beta");
  }
  workspace::envInfo e;
  // This envInfo does not come from collectEnvInfo, so the toolchain key is set by hand before
  // ToJSON is called.
  e.toolchain_key = "gcc_version";
  e.runtime = workspace::envRuntimeOf("tessarin-core-runtime", "2.1.0", "");
  // The variant and the channel are both empty here, and the object leaves them out instead of
  // writing empty strings.
  EXPECT_EQ(e.ToJSON()["runtime"], lib::json::Value::parse(R"({"package":"tessarin-core-runtime","version":"2.1.0"})"));
}

class EnvDoc : public ::testing::Test {
 protected:
  // SetHomeDirFunc returns the function it replaces, and TearDown puts that one back so later
  // tests are not left with /home/dev. The fixed home is what lets the expected text contain paths
  // shortened to ~.
  void SetUp() override { saved_ = ui::SetHomeDirFunc([] { return std::string("/home/dev"); }); }
  void TearDown() override { ui::SetHomeDirFunc(saved_); }
  // The working directory is passed in, so the text does not depend on where the tests are run.
  // The Ascii profile keeps colour codes out of the output and lets it be compared as plain text,
  // though the check marks remain.
  static std::string Text(const workspace::envInfo& e, const std::string& cwd) {
    ui::Painter p;
    p.profile = theme::Profile::Ascii;
    return workspace::envDoc(e, cwd).Render(p, 0);
  }
  // The smallest report: app_ids, runtime and auth stay unset, so each test adds just the parts it
  // is about.
  static workspace::envInfo Base() {
    workspace::envInfo e;
    e.os = "linux";
    e.arch = "amd64";
    e.cache_dir = "/home/dev/.tessarin/cache";
    e.config_dir = "/home/dev/.tessarin";
    e.project_dir = ".";
    e.lockfile = "tessarin.lock";
    e.vendor_dir = "tessarin/vendor";
    e.project_type = "none";
    return e;
  }

 private:
  ui::HomeDirFunc saved_;
};

TEST_F(EnvDoc, NotSignedInAndNothingFound) {
  std::string text = Text(Base(), "/home/dev/work/pulse");
  // The whole text is compared to fix spacing, section order and the missing final newline. The
  // directory "." is resolved against the working directory /home/dev/work/pulse, which gives both
  // the title pulse and the shortened ~/work/pulse. With no runtime set there is no RUNTIME
  // section, whereas a missing lock file, vendor directory or sign-in keeps its row and is marked
  // with an exclamation mark.
  EXPECT_EQ(text,
            "pulse  no iOS, Android or Flutter app found\n"
            "linux/amd64\n"
            "\n"
            "APP PROJECT\n"
            "  Directory   ~/work/pulse\n"
            "  Lockfile    ! tessarin.lock · not found\n"
            "  Vendor      ! tessarin/vendor · not found\n"
            "\n"
            "ACCOUNT\n"
            "  Signed in   ! no · tessarin login\n"
            "\n"
            "PATHS\n"
            "  Cache       ~/.tessarin/cache\n"
            "  Config      ~/.tessarin");
}

TEST_F(EnvDoc, TitleDetailByType) {
  struct Case {
    const char* type;
    const char* detail;
  };
  // An empty type is worded like "none", so a report whose type was never filled in still gets a
  // full title.
  const Case cases[] = {{"ios", "iOS app"},
                        {"android", "Android app"},
                        {"flutter", "Flutter app"},
                        {"multi", "multi-platform app"},
                        {"none", "no iOS, Android or Flutter app found"},
                        {"", "no iOS, Android or Flutter app found"}};
  for (const Case& c : cases) {
    workspace::envInfo e = Base();
    e.project_type = c.type;
    ui::Doc d = workspace::envDoc(e, "/srv/app");
    auto title = d.blocks.at(0).As<ui::Title>();
    // The check has to stop the test here, because the lines below use the pointer and a first
    // block of another kind would leave it null.
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->detail, c.detail);
    EXPECT_EQ(title->text, "app");
    EXPECT_EQ(title->facts, "linux/amd64");
  }
}

TEST_F(EnvDoc, FoundFilesIdsRuntimeAndAccount) {
  workspace::envInfo e = Base();
  // The trailing slash disappears from the Directory row, and the lock file is shown relative to
  // /srv/work as pulse/tessarin.lock. Directory itself stays absolute since it lies outside the
  // home directory.
  e.project_dir = "/srv/work/pulse/";  // inside the working directory
  e.lockfile = "/srv/work/pulse/tessarin.lock";
  e.lock_exists = true;
  e.vendor_dir = "../other/tessarin/vendor";  // outside: shown as given
  e.vendor_exists = true;
  // The empty Android identifier must drop its row altogether, which the check for "Android app"
  // below confirms.
  e.app_ids = workspace::envAppIDs{"com.example.pulse", ""};
  // An empty channel is shown as "latest", giving the package, 2.1.0, edge and latest in that
  // order.
  e.runtime = workspace::envRuntime{"tessarin-core-runtime-edge", "edge", "2.1.0", ""};
  e.auth = workspace::envAuth{true, "dev@example.com", "org_1", "pro"};
  std::string text = Text(e, "/srv/work");
  EXPECT_THAT(text, HasSubstr("pulse  no iOS"));
  EXPECT_THAT(text, HasSubstr("  Directory   /srv/work/pulse\n"));
  EXPECT_THAT(text, HasSubstr("  Lockfile    ✓ pulse/tessarin.lock\n"));
  EXPECT_THAT(text, HasSubstr("  Vendor      ✓ ../other/tessarin/vendor\n"));
  EXPECT_THAT(text, HasSubstr("  iOS app     com.example.pulse\n"));
  EXPECT_THAT(text, Not(HasSubstr("Android app")));
  EXPECT_THAT(text, HasSubstr("RUNTIME\n  Package     tessarin-core-runtime-edge 2.1.0 · edge · latest\n"));
  EXPECT_THAT(text, HasSubstr("  Signed in   ✓ dev@example.com · pro\n"));

  // The opposite case: with no version and no variant, the row closes up to the package and its
  // channel, leaving no stray separators. A signed-in account without an address falls back to
  // "yes".
  e.runtime = workspace::envRuntime{"acme-runtime", "", "", "beta"};
  e.auth = workspace::envAuth{true, "", "", ""};
  text = Text(e, "/srv/work");
  EXPECT_THAT(text, HasSubstr("  Package     acme-runtime · beta\n"));
  EXPECT_THAT(text, HasSubstr("  Signed in   ✓ yes\n"));
}

}  // namespace
}  // namespace configcmd
