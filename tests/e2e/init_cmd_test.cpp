// tessarin init in real directories: the 40-line settings file, a second run that
// leaves it alone, backups that never overwrite one another, and the refusals of links
// and of the home directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string InitSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InitCmd : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path app = home / "app";
  fs::path settings = app / ".tessarin/config.yaml";

  void SetUp() override { fs::create_directories(app); }

  e2e::Result Run(std::vector<std::string> args, const fs::path& cwd = {}) {
    e2e::Options o;
    o.cwd = cwd.empty() ? app : cwd;
    o.env = {{"TESSARIN_DISABLE_KEYRING", "1"}};
    return e2e::Run(home, args, o);
  }

  static lib::json::Value Parse(const std::string& text) {
    auto v = lib::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : lib::json::Value();
  }

  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(InitCmd, WritesTheTemplateOnceAndBacksUpOnForce) {
  auto r = Run({"init", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = Parse(r.out);
  EXPECT_EQ(v["created"], true);
  EXPECT_EQ(v["path"], settings.string());
  EXPECT_EQ(v["project_type"], "none");
  EXPECT_FALSE(v.contains("backup"));
  ASSERT_EQ(v["next"].size(), 4u);
  EXPECT_EQ(v["next"][0]["command"], "tessarin mock start");
  EXPECT_EQ(v["next"][2]["command"], "tessarin login");
  EXPECT_EQ(v["next"][3]["command"], "tessarin install runtime");

  std::string text = InitSlurp(settings);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
  EXPECT_TRUE(text.ends_with("#   app: app_...\n"));
  EXPECT_EQ(Mode(settings), 0644u);
  for (const auto& e : fs::directory_iterator(app / ".tessarin"))
    EXPECT_EQ(e.path().filename(), "config.yaml") << "a temporary file was left behind";

  // Again: left alone, reported, exit 0.
  std::ofstream(settings, std::ios::app) << "mock:\n  port: 9000\n";
  std::string edited = InitSlurp(settings);
  r = Run({"init", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["created"], false);
  EXPECT_EQ(InitSlurp(settings), edited);
  r = Run({"init"});
  EXPECT_THAT(r.out, HasSubstr("Already set up"));

  // --force twice: two backups, the first keeping the edited file and its mode.
  // 0666 is what a umask would cut down on creation: the backup must keep it whole.
  fs::permissions(settings, fs::perms(0666));
  r = Run({"init", "--force", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  v = Parse(r.out);
  EXPECT_EQ(v["backup"], settings.string() + ".bak");
  EXPECT_EQ(InitSlurp(settings.string() + ".bak"), edited);
  EXPECT_EQ(Mode(settings.string() + ".bak"), 0666u);
  EXPECT_EQ(Mode(settings), 0644u);
  EXPECT_EQ(InitSlurp(settings), text);
  r = Run({"init", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Rewrote .tessarin/config.yaml"));
  EXPECT_THAT(r.out, HasSubstr("old file kept as config.yaml.bak.1"));
  EXPECT_EQ(InitSlurp(settings.string() + ".bak"), edited);
  EXPECT_EQ(InitSlurp(settings.string() + ".bak.1"), text);
}

TEST_F(InitCmd, DetectsTheAppAndTheLock) {
  std::ofstream(app / "Package.swift") << "";
  std::ofstream(app / "pubspec.yaml") << "";
  std::ofstream(app / "tessarin.lock") << "{}";
  auto r = Run({"init", "--project-dir", app.string(), "--json"}, home);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = Parse(r.out);
  EXPECT_EQ(v["project_type"], "multi");
  EXPECT_EQ(v["next"].back()["command"], "tessarin sync");
  EXPECT_THAT(InitSlurp(settings), HasSubstr("# Detected app: multi-platform app\n"));
}

TEST_F(InitCmd, RefusesLinksAndTheHomeDirectory) {
  // A linked .tessarin: refused before anything is written through it.
  fs::path elsewhere = home / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, app / ".tessarin");
  auto r = Run({"init", "--json"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(Parse(r.out)["error_code"], "KQ-CFG-007");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(app / ".tessarin");

  // A link at the first backup name stops --force instead of being skipped.
  ASSERT_EQ(Run({"init"}).exit_code, 0);
  fs::create_symlink(home / "victim", settings.string() + ".bak");
  r = Run({"init", "--force", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  auto v = Parse(r.out);
  EXPECT_EQ(v["error_code"], "KQ-CFG-007");
  EXPECT_EQ(v["message"], "~/app/.tessarin/config.yaml.bak is a symlink; tessarin init won't write through it.");
  EXPECT_FALSE(fs::exists(home / "victim"));
  fs::remove(settings.string() + ".bak");

  // A linked settings file with --force.
  fs::path target = home / "target.yaml";
  std::ofstream(target) << "keep";
  fs::remove(settings);
  fs::create_symlink(target, settings);
  r = Run({"init", "--force", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(Parse(r.out)["error_code"], "KQ-CFG-007");
  EXPECT_EQ(InitSlurp(target), "keep");
  // Without --force a linked file is left alone and reported.
  r = Run({"init", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Parse(r.out)["created"], false);

  // The home directory, directly or through a link.
  fs::create_directory_symlink(home, home / "home-link");
  for (const fs::path& dir : {home, home / "home-link"}) {
    r = Run({"init", "--project-dir", dir.string(), "--json"});
    EXPECT_EQ(r.exit_code, 2) << dir;
    EXPECT_EQ(Parse(r.out)["error_code"], "KQ-CFG-006") << dir;
  }
  EXPECT_FALSE(fs::exists(home / ".tessarin/config.yaml"));

  // No directory there: a missing one, or a file.
  std::ofstream(home / "file") << "";
  for (const fs::path& dir : {home / "missing", home / "file"}) {
    r = Run({"init", "--project-dir", dir.string(), "--json"});
    EXPECT_EQ(r.exit_code, 1) << dir;
    v = Parse(r.out);
    EXPECT_EQ(v["error_code"], "KQ-CFG-005") << dir;
    EXPECT_EQ(v["message"], "There is no directory at ~/" + dir.filename().string() + ".");
  }
}

}  // namespace
