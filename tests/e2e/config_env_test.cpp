// config show, config path, env and version --build seen from outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the tessarin program against a throwaway home directory and checks what config, env,
// version --build and help print, on which stream, and with which exit code. A test writes
// settings or lock files under home or app, calls Run, and compares the result as raw text or,
// through JSON, as a parsed value. The files have to be on disk before Run is called, and several
// tests rewrite or remove them between runs to move to the next case. The multi and kotlin fixture
// apps are read in place from the source tree.
const fs::path kApps = fs::path(TESSARIN_SOURCE_DIR) / "src/commands/config/testdata/apps";

// gtest builds a new fixture for each test, so settings written by one test cannot reach the next.
// app lies below home, so the user's own .tessarin directory is in a parent of the project.
class ConfigEnv : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Declared after tmp because members are initialised in declaration order. canonical resolves
  // symbolic links, so paths built from home can be compared with the absolute paths that the
  // program prints.
  fs::path home = fs::canonical(tmp.path());
  fs::path app = home / "app";

  void SetUp() override { fs::create_directories(app); }
  // The temporary stream closes at the end of its statement, so the text is written before a
  // following Run starts. An existing file is truncated, which lets a test replace a lock file
  // with a second call.
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}, fs::path cwd = {}) {
    e2e::Options o;
    o.env = std::move(env);
    o.cwd = cwd.empty() ? app : cwd;
    return e2e::Run(home, args, o);
  }
  static lib::json::Value JSON(const std::string& text) { return e2e::ParseJSON(text); }
};

TEST_F(ConfigEnv, ConfigPathWithoutProject) {
  auto r = Run({"config", "path"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "(none)\n");
  EXPECT_THAT(r.err, HasSubstr("No project config found"));
  EXPECT_THAT(r.err, HasSubstr("KQ-CFG-002"));
  EXPECT_THAT(r.err, HasSubstr("mkdir -p .tessarin && touch .tessarin/config.yaml"));

  // With -q the "(none)" line goes away but the exit code stays 1, so a script can still tell by
  // status alone.
  auto q = Run({"config", "path", "-q"});
  EXPECT_EQ(q.exit_code, 1);
  EXPECT_EQ(q.out, "");

  // One JSON document: the status and the error envelope together.
  auto j = Run({"config", "path", "--json"});
  EXPECT_EQ(j.exit_code, 1);
  auto v = JSON(j.out);
  // The absent path is an empty string, not a missing key, and the error travels inside the stdout
  // document, which leaves stderr empty.
  EXPECT_EQ(v["config_path"], "");
  EXPECT_EQ(v["loaded"], false);
  EXPECT_EQ(v["error_code"], "KQ-CFG-002");
  EXPECT_EQ(v["class"], "user");
  EXPECT_EQ(v["message"], "No project config found.");
  EXPECT_EQ(j.err, "");
}

TEST_F(ConfigEnv, ConfigPathWithProject) {
  const fs::path file = app / ".tessarin/config.yaml";
  Write(file, "mock:\n  port: 9000\n");
  fs::create_directories(app / "src/deep");
  // Starting two levels below the project shows that the lookup climbs: from app/src/deep it still
  // has to print app/.tessarin/config.yaml.
  auto r = Run({"config", "path"}, {}, app / "src/deep");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, file.string() + "\n");
  auto j = Run({"config", "path", "--json"});
  EXPECT_EQ(j.exit_code, 0);
  EXPECT_EQ(j.out, "{\n  \"config_path\": \"" + file.string() + "\",\n  \"loaded\": true\n}\n");
}

TEST_F(ConfigEnv, ConfigShowReportsSources) {
  const fs::path project = app / ".tessarin/config.yaml";
  const fs::path user = home / ".tessarin/config.yaml";
  // The two files set different ui keys, so together with the flag the three resolved rows have
  // three sources: theme from the flag, motion from the project, mode from the user file.
  Write(project, "ui:\n  motion: reduced\nmock:\n  port: 9100\n");
  Write(user, "ui:\n  mode: light\n");
  // The flag is typed as Ember and reported below as ember, so the output holds the normalised
  // name, not the typed one.
  auto r = Run({"config", "show", "--json", "--theme", "Ember"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  EXPECT_EQ(v["cwd"], app.string());
  EXPECT_EQ(v["project_root"], app.string());
  EXPECT_EQ(v["config_path"], project.string());
  EXPECT_EQ(v["loaded"], true);
  EXPECT_EQ(v["user_config_path"], user.string());
  EXPECT_EQ(v["user_loaded"], true);
  EXPECT_EQ(v["mock"], JSON(R"({"Port":9100,"Host":null,"Scenario":null,"Vendor":null})"));
  EXPECT_EQ(v["resolved"], JSON(R"({
    "ui.theme": {"value": "ember", "source": "flag", "from": "--theme"},
    "ui.mode": {"value": "light", "source": "user", "from": ")" + user.string() + R"("},
    "ui.motion": {"value": "reduced", "source": "project", "from": ")" + project.string() + R"("}})"));

  // Both files are still in place, so ui.mode turning from light to dark shows the environment
  // winning over the user file.
  auto e = Run({"config", "show", "--json"}, {{"TESSARIN_THEME_MODE", "dark"}, {"TESSARIN_THEME", "signal"}});
  auto resolved = JSON(e.out)["resolved"];
  EXPECT_EQ(resolved["ui.theme"], JSON(R"({"value":"signal","source":"env","from":"TESSARIN_THEME"})"));
  EXPECT_EQ(resolved["ui.mode"], JSON(R"({"value":"dark","source":"env","from":"TESSARIN_THEME_MODE"})"));

  // With both files gone the defaults show through, and they carry no "from" key. Motion still has
  // a source, because CI=1 is enough to make it reduced.
  fs::remove(project);
  fs::remove(user);
  auto d = Run({"config", "show", "--json"}, {{"CI", "1"}});
  EXPECT_EQ(JSON(d.out)["resolved"], JSON(R"({
    "ui.theme": {"value": "tide", "source": "default"},
    "ui.mode": {"value": "auto", "source": "default"},
    "ui.motion": {"value": "reduced", "source": "env", "from": "CI"}})"));
}

TEST_F(ConfigEnv, ConfigShowText) {
  auto r = Run({"config", "show"}, {{"TESSARIN_REDUCED_MOTION", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("CONFIG FILES\n"));
  EXPECT_THAT(r.out, HasSubstr("App project   none · no .tessarin/ here or above · run tessarin init"));
  EXPECT_THAT(r.out, HasSubstr("motion        reduced   env TESSARIN_REDUCED_MOTION"));
  EXPECT_EQ(r.err, "");

  // Quiet text prints nothing; JSON still prints.
  EXPECT_EQ(Run({"config", "show", "-q"}).out, "");
  EXPECT_EQ(Run({"env", "-q"}).out, "");
  EXPECT_THAT(Run({"config", "show", "-q", "--json"}).out, StartsWith("{\n  \"cwd\""));
  EXPECT_THAT(Run({"env", "-q", "--json"}).out, StartsWith("{\n  \"gcc_version\""));
}

TEST_F(ConfigEnv, ConfigShowExplainsAThemeNoPaletteHas) {
  // The command that explains the settings still reports: the appearance rows that can
  // be resolved, and the theme error as a warning. Other commands keep failing.
  Write(app / ".tessarin/config.yaml", "ui:\n  theme: neon\n");
  const std::string file = (app / ".tessarin/config.yaml").string();
  auto text = Run({"config", "show"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "warn: Unknown theme \"neon\". Set by " + file + ".\n");
  EXPECT_THAT(text.out, HasSubstr("motion"));
  // The trailing blank aims at the row label. The warning also contains the word theme, but it is
  // on stderr and this looks at stdout.
  EXPECT_THAT(text.out, Not(HasSubstr("theme ")));

  auto json = Run({"config", "show", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  lib::json::Value v = JSON(json.out);
  EXPECT_EQ(v["loaded"], true);
  // The ui block repeats the file's own value, neon, while resolved leaves out both theme and
  // mode. An unknown theme therefore costs two rows, not one.
  EXPECT_EQ(v["ui"]["theme"], "neon");
  EXPECT_FALSE(v["resolved"].contains("ui.theme"));
  EXPECT_FALSE(v["resolved"].contains("ui.mode"));
  EXPECT_TRUE(v["resolved"].contains("ui.motion"));

  EXPECT_EQ(Run({"config", "path"}).exit_code, 1);  // KQ-CFG-003: the theme error
  EXPECT_THAT(Run({"config", "path"}).err, HasSubstr("Unknown theme"));
}

TEST_F(ConfigEnv, EnvDetectsTheFixtureApps) {
  const fs::path multi = kApps / "multi";
  auto r = Run({"env", "--json"}, {}, multi);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = JSON(r.out);
  // Without a flag the directory is reported as ".", relative to where the program runs; the flag
  // case below gets back the path it was given.
  EXPECT_EQ(v["project_dir"], ".");
  EXPECT_EQ(v["project_type"], "multi");
  EXPECT_EQ(v["app_ids"], JSON(R"({"ios":"com.example.pulse","android":"com.example.pulse.android"})"));
  EXPECT_EQ(v["lockfile"], "tessarin.lock");
  EXPECT_EQ(v["lock_exists"], false);
  EXPECT_EQ(v["cache_dir"], (home / ".tessarin/cache").string());
  EXPECT_EQ(v["auth"], JSON(R"({"logged_in":false})"));
  EXPECT_FALSE(v.contains("runtime"));

  // Another directory through the flag; its path is kept as given.
  auto k = Run({"env", "--project-dir", (kApps / "kotlin").string(), "--json"});
  auto kv = JSON(k.out);
  EXPECT_EQ(kv["project_dir"], (kApps / "kotlin").string());
  EXPECT_EQ(kv["project_type"], "none");
  EXPECT_EQ(kv["app_ids"], JSON(R"({"android":"dev.tessarin.sample"})"));

  auto t = Run({"env"}, {}, multi);
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_THAT(t.out, StartsWith("multi  multi-platform app\nlinux/amd64\n"));
  EXPECT_THAT(t.out, HasSubstr("Directory     " + fs::canonical(multi).string()));
  EXPECT_THAT(t.out, HasSubstr("iOS app       com.example.pulse"));
  EXPECT_THAT(t.out, HasSubstr("Android app   com.example.pulse.android"));
  EXPECT_THAT(t.out, HasSubstr("Signed in     ! no · tessarin login"));
  EXPECT_THAT(t.out, Not(HasSubstr("RUNTIME")));
}

TEST_F(ConfigEnv, EnvShowsTheRuntimeTheLockFilePins) {
  // Version 2 with several packages: the known runtime name is the primary package.
  Write(app / "tessarin.lock",
        R"({"version":"2","packages":{"aaa-spec":{"resolved_version":"3.0.0"},)"
        R"("tessarin-core-runtime-lab":{"resolved_version":"1.4.2","channel":"latest","abi_version":"2"}}})");
  auto r = Run({"env", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The variant, lab, is the ending of the package name after tessarin-core-runtime-; the lock
  // entry has no such field. Its abi_version does not show up here.
  EXPECT_EQ(JSON(r.out)["runtime"],
            JSON(R"({"package":"tessarin-core-runtime-lab","variant":"lab","version":"1.4.2","channel":"latest"})"));
  auto t = Run({"env"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_THAT(t.out, ::testing::ContainsRegex("RUNTIME\n  Package +tessarin-core-runtime-lab 1.4.2 · lab · latest\n"));

  // Version 1, no channel: "latest" is shown; the JSON leaves what is empty out.
  Write(app / "tessarin.lock", R"({"version":"1","package":"tessarin-core-runtime","resolved_version":"0.9.0"})");
  // This package name has no such ending, so no variant is reported, and the text row below
  // shrinks to version and channel.
  EXPECT_EQ(JSON(Run({"env", "--json"}).out)["runtime"], JSON(R"({"package":"tessarin-core-runtime","version":"0.9.0"})"));
  EXPECT_THAT(Run({"env"}).out, ::testing::ContainsRegex("Package +tessarin-core-runtime 0.9.0 · latest\n"));

  // A lock file that does not read leaves the section out; the command still succeeds.
  Write(app / "tessarin.lock", "{not json");
  auto broken = Run({"env", "--json"});
  ASSERT_EQ(broken.exit_code, 0) << broken.err;
  EXPECT_FALSE(JSON(broken.out).contains("runtime"));
  // lock_exists tells that the file is there, not that it parses, so it stays true beside the
  // missing runtime.
  EXPECT_EQ(JSON(broken.out)["lock_exists"], true);
}

TEST_F(ConfigEnv, ConfigShowSaysWhyASettingsFileWasIgnored) {
  Write(home / ".tessarin/config.yaml", "ui: [unclosed\n");
  Write(app / ".tessarin/config.yaml", "mock:\n  port: [1, 2\n");
  auto r = Run({"config", "show"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string user = (home / ".tessarin/config.yaml").string();
  // The user file is shown with ~ for home. The part after "ignored: " demands at least one
  // character on the same line, so a row without a reason fails.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("User +~/.tessarin/config.yaml · ignored: [^\n]+"));
  EXPECT_THAT(r.out, Not(HasSubstr("not created yet")));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("App project +[^\n]*config.yaml · ignored: [^\n]+"));
  EXPECT_THAT(r.out, Not(HasSubstr("no config.yaml")));
  EXPECT_THAT(r.out, Not(HasSubstr("parse " + user))) << "the row names the file once";
  auto v = JSON(Run({"config", "show", "--json"}).out);
  EXPECT_EQ(v["loaded"], false);
  EXPECT_EQ(v["user_loaded"], false);

  // A FIFO in place of the user file is ignored too, and said so; nothing hangs.
  fs::remove(home / ".tessarin/config.yaml");
  // The old file has to be removed first, because mkfifo fails on an existing path. Opening a FIFO
  // for reading normally blocks until a writer arrives, and none does here, so a plain open would
  // hang the command.
  ASSERT_EQ(::mkfifo((home / ".tessarin/config.yaml").c_str(), 0600), 0);
  auto fifo = Run({"config", "show"});
  ASSERT_EQ(fifo.exit_code, 0) << fifo.err;
  EXPECT_THAT(fifo.out, ::testing::ContainsRegex("User +~/.tessarin/config.yaml · ignored: [^\n]+"));
  // No file at all is still "not created yet".
  fs::remove(home / ".tessarin/config.yaml");
  EXPECT_THAT(Run({"config", "show"}).out, HasSubstr("· not created yet"));
}

TEST_F(ConfigEnv, VersionBuildDocument) {
  auto r = Run({"version", "--build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The match stops at the Commit label, leaving its value open. The checks below begin with a
  // newline and the indent, which ties them to the start of a row.
  EXPECT_THAT(r.out, StartsWith("tessarin  0.45.1\n\n  Commit      "));
  EXPECT_THAT(r.out, HasSubstr("\n  Channel     latest\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  Toolchain   gcc "));
  EXPECT_THAT(r.out, HasSubstr("\n  Platform    linux/amd64\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Built")));
}

TEST_F(ConfigEnv, HelpAnnotations) {
  for (const char* path : {"config show", "config path", "env"}) {
    std::vector<std::string> args{"help"};
    std::string p = path;
    // Splits the path at blanks. For "config show" (11 characters) i goes 0, 7, 12: the first
    // round takes "config", the second finds no blank, sets j to 11 and takes "show", and 12 ends
    // the loop. The command run is then help config show --json.
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find(' ', i);
      if (j == std::string::npos) j = p.size();
      args.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    args.push_back("--json");
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << path << r.err;
    EXPECT_EQ(JSON(r.out)["supports_json"], true) << path;
  }
}

}  // namespace
