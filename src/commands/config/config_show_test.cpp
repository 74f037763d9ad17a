/*
 * Checks the config show report from settings files on disk to the final JSON and text. Each
 * fixture test writes YAML into a temporary home or the app directory inside it, loads both files,
 * collects the report with a given flag and environment, and compares keys, sources and rendered
 * lines. The working directory and the home lookups are process-wide, so the fixture replaces them
 * before each test and puts them back afterwards. A last table test covers how a command decides
 * whether the user set a flag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "commands/config/config_cmd.h"
#include "ui/textfmt.h"

namespace configcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string, std::less<>>;

// The returned function owns its copy of the map, so it stays valid after the caller's map is
// gone. A missing name gives nullopt, which keeps an unset variable apart from one set to an empty
// string.
agentenv::Lookup LookupFrom(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    // The map's transparent comparison lets it be searched by string_view without building a
    // string first.
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A temporary home with an app directory in it; the test runs inside the app directory
// with HOME pointing at the temporary home.
class ConfigShow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config-show-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves symbolic links in the temporary path, so that it matches the working directory as
    // the system reports it when paths are compared as strings.
    home_ = fs::canonical(tmpl);
    app_ = home_ / "app";
    fs::create_directories(app_);
    saved_cwd_ = fs::current_path();
    fs::current_path(app_);
    // The config loader and the UI look up the home directory separately, so both are redirected:
    // the first for finding the user file, the second for shortening paths to "~".
    scoped_home_ = std::make_unique<config::ScopedHome>(home_.string());
    saved_ui_home_ = ui::SetHomeDirFunc([h = home_.string()] { return h; });
  }
  // Undoes the setup in reverse. The working directory is moved back before the tree that holds it
  // is deleted, and the error code keeps a failed removal from throwing.
  void TearDown() override {
    ui::SetHomeDirFunc(saved_ui_home_);
    scoped_home_.reset();
    fs::current_path(saved_cwd_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed by the end of this statement and the
    // file is complete before anything loads it.
    std::ofstream(p) << text;
  }
  fs::path ProjectFile() const { return app_ / ".tessarin" / "config.yaml"; }
  fs::path UserFile() const { return home_ / ".tessarin" / "config.yaml"; }

  // The settings as the pre-run loads them, then the report.
  workspace::configShowJSON Collect(Env env = {}, std::string flag = "") {
    // The flag and the environment are passed in as inputs and not set on the process, so one case
    // leaves nothing behind for the next.
    workspace::ConfigShowInputs in;
    in.cwd = app_.string();
    auto project = config::LoadProjectConfig();
    // A project file that fails to load leaves the project settings unset, and the report then
    // says it is not loaded.
    if (!project.error) {
      in.settings.project = project.config;
      in.settings.project_path = project.path;
    }
    auto user = config::LoadUserConfig();
    in.settings.user = user.config;
    in.settings.user_path = user.path;
    in.theme_flag = std::move(flag);
    in.getenv = LookupFrom(std::move(env));
    return workspace::collectConfigShowFrom(in);
  }

  static std::string Text(const workspace::configShowJSON& r) {
    ui::Painter p;
    // Ascii output lets the tests match the text without colour codes in between.
    p.profile = theme::Profile::Ascii;
    return workspace::configDoc(r).Render(p, 0);
  }
  // Gives the keys in the order the object holds them. The tests compare that order too, so moving
  // a field in ToJSON breaks them.
  static std::vector<std::string> Keys(const lib::json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
  }

  fs::path home_, app_;

 private:
  fs::path saved_cwd_;
  std::unique_ptr<config::ScopedHome> scoped_home_;
  ui::HomeDirFunc saved_ui_home_;
};

// With neither file present the user path is still reported, marked as not loaded, while the
// project keys are left out altogether.
TEST_F(ConfigShow, NoProjectDirectory) {
  workspace::configShowJSON r = Collect();
  lib::json::Value v = r.ToJSON();
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"cwd", "loaded", "user_config_path", "user_loaded", "resolved"}));
  EXPECT_EQ(v["cwd"], app_.string());
  EXPECT_EQ(v["loaded"], false);
  EXPECT_EQ(v["user_config_path"], UserFile().string());
  EXPECT_EQ(v["user_loaded"], false);

  std::string text = Text(r);
  EXPECT_THAT(text, HasSubstr("App project   none · no .tessarin/ here or above · run tessarin init"));
  EXPECT_THAT(text, HasSubstr("User          ~/.tessarin/config.yaml · not created yet"));
  EXPECT_THAT(text, HasSubstr("Directory     ~/app\n"));
  EXPECT_THAT(text, HasSubstr("Order: flag > env > project > user > default"));
}

// The port is not a number, so loading fails. The directory is still found and reported as the
// project root, but the config path and the mock section are absent.
TEST_F(ConfigShow, ProjectRootWithBrokenFile) {
  Write(ProjectFile(), "mock:\n  port: abc\n");
  workspace::configShowJSON r = Collect();
  lib::json::Value v = r.ToJSON();
  EXPECT_EQ(v["loaded"], false);
  EXPECT_EQ(v["project_root"], app_.string());
  EXPECT_FALSE(v.contains("config_path"));
  EXPECT_FALSE(v.contains("mock"));
  EXPECT_THAT(Text(r), HasSubstr("App project   ~/app · no config.yaml"));
}

TEST_F(ConfigShow, ProjectSectionsInJSONAndText) {
  Write(ProjectFile(),
        "mock:\n  port: 9100\n"
        "receiver:\n  host: \"\\u0007\\t\"\n"
        "scenarios:\n  dir: ./scn\n"
        "ui:\n  mode: light\n");
  workspace::configShowJSON r = Collect();
  lib::json::Value v = r.ToJSON();
  // The receiver section stays in the JSON although the text hides it, and "local", which the file
  // does not set, has no key at all.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"cwd", "project_root", "config_path", "loaded", "mock", "receiver",
                                               "scenarios", "ui", "user_config_path", "user_loaded", "resolved"}));
  EXPECT_EQ(v["config_path"], ProjectFile().string());
  EXPECT_EQ(v["loaded"], true);
  // Inside a section that is present, fields the file does not set appear as null.
  EXPECT_EQ(v["mock"], lib::json::Value::parse(R"({"Port":9100,"Host":null,"Scenario":null,"Vendor":null})"));
  EXPECT_EQ(v["scenarios"], lib::json::Value::parse(R"({"Dir":"./scn"})"));
  EXPECT_EQ(v["ui"], lib::json::Value::parse(R"({"mode":"light"})"));

  std::string text = Text(r);
  EXPECT_THAT(text, HasSubstr("App project   ~/app/.tessarin/config.yaml\n"));
  EXPECT_THAT(text, HasSubstr("MOCK · PROJECT\n  port          9100\n\n"));
  EXPECT_THAT(text, HasSubstr("SCENARIOS · PROJECT\n  dir           ./scn"));
  // A value made only of control characters shows as nothing, and so does its section.
  EXPECT_THAT(text, Not(HasSubstr("RECEIVER")));
  EXPECT_THAT(text, Not(HasSubstr("LOCAL")));
}

// Each expected setting is a value, the kind of source and the exact place. In "flag beats all"
// the flag Mono wins over signal from the environment and ember from the project, giving mono,
// flag and --theme; the lower-case result shows that values are normalised.
TEST_F(ConfigShow, ResolvedSources) {
  const std::string project = ProjectFile().string();
  const std::string user = UserFile().string();
  struct Case {
    std::string name;
    std::string project_file, user_file;
    Env env;
    std::string flag;
    workspace::resolvedSetting theme, mode, motion;
  };
  const Case cases[] = {
      {"defaults", "", "", {}, "", {"tide", "default", ""}, {"auto", "default", ""}, {"on", "default", ""}},
      {"flag beats all",
       "ui:\n  theme: ember\n",
       "",
       {{"TESSARIN_THEME", "signal"}},
       "Mono",
       {"mono", "flag", "--theme"},
       {"auto", "default", ""},
       {"on", "default", ""}},
      {"environment",
       "ui:\n  theme: ember\n  mode: dark\n  motion: On\n",
       "",
       {{"TESSARIN_THEME", "signal"}, {"TESSARIN_THEME_MODE", "LIGHT"}, {"TESSARIN_REDUCED_MOTION", "1"}},
       "",
       {"signal", "env", "TESSARIN_THEME"},
       {"light", "env", "TESSARIN_THEME_MODE"},
       {"reduced", "env", "TESSARIN_REDUCED_MOTION"}},
      {"project over user",
       "ui:\n  theme: ember\n  mode: dark\n  motion: Reduced\n",
       "ui:\n  theme: signal\n  mode: light\n  motion: on\n",
       {},
       "",
       {"ember", "project", project},
       {"dark", "project", project},
       {"reduced", "project", project}},
      {"user alone",
       "",
       "ui:\n  theme: signal\n  mode: light\n  motion: on\n",
       {},
       "",
       {"signal", "user", user},
       {"light", "user", user},
       {"on", "user", user}},
      {"CI forces reduced motion", "", "", {{"CI", "true"}}, "", {"tide", "default", ""}, {"auto", "default", ""},
       {"reduced", "env", "CI"}},
      {"an agent forces reduced motion", "", "", {{"TESSARIN_AGENT", "1"}}, "", {"tide", "default", ""},
       {"auto", "default", ""}, {"reduced", "env", "agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case must go first, or a case that writes only one of them would pick
    // up the other. Removing a file that is not there is not an error.
    fs::remove(ProjectFile());
    fs::remove(UserFile());
    if (!c.project_file.empty()) Write(ProjectFile(), c.project_file);
    if (!c.user_file.empty()) Write(UserFile(), c.user_file);
    workspace::configShowJSON r = Collect(c.env, c.flag);
    // Theme and mode are optional and are dereferenced just below, so the test has to stop here if
    // either is missing. Motion is always present in the report.
    ASSERT_TRUE(r.theme && r.mode);
    for (auto [got, want] : {std::pair{&*r.theme, &c.theme}, {&*r.mode, &c.mode}, {&r.motion, &c.motion}}) {
      EXPECT_EQ(got->value, want->value);
      EXPECT_EQ(got->source, want->source);
      EXPECT_EQ(got->from, want->from);
    }
    lib::json::Value resolved = r.ToJSON()["resolved"];
    EXPECT_EQ(Keys(resolved), (std::vector<std::string>{"ui.theme", "ui.mode", "ui.motion"}));
    // A default comes from no particular place, so its "from" key is omitted and not written as
    // empty.
    EXPECT_EQ(resolved["ui.theme"].contains("from"), !c.theme.from.empty());
  }
}

// Mixes three sources in one report: the flag sets the theme, the project file the mode and a
// variable the motion. The value yes turns on reduced motion just as 1 does in the table above.
TEST_F(ConfigShow, AppearanceNotes) {
  Write(ProjectFile(), "ui:\n  mode: light\n");
  std::string text = Text(Collect({{"TESSARIN_REDUCED_MOTION", "yes"}}, "ember"));
  // Values padded to the widest ("reduced"); a flag or variable is named, a file is not.
  EXPECT_THAT(text, HasSubstr("  theme         ember     flag --theme\n"));
  EXPECT_THAT(text, HasSubstr("  mode          light     project\n"));
  EXPECT_THAT(text, HasSubstr("  motion        reduced   env TESSARIN_REDUCED_MOTION\n"));
}

// One unknown name, in either the theme or the mode, removes both from the report, since they are
// resolved together or not at all. Motion does not depend on them and stays.
TEST_F(ConfigShow, BrokenThemeLeavesOnlyMotion) {
  for (const char* file : {"ui:\n  theme: nosuch\n", "ui:\n  mode: dim\n"}) {
    SCOPED_TRACE(file);
    Write(ProjectFile(), file);
    workspace::configShowJSON r = Collect();
    EXPECT_FALSE(r.theme);
    EXPECT_FALSE(r.mode);
    EXPECT_EQ(Keys(r.ToJSON()["resolved"]), (std::vector<std::string>{"ui.motion"}));
    std::string text = Text(r);
    EXPECT_THAT(text, HasSubstr("APPEARANCE\n  motion"));
    EXPECT_THAT(text, Not(HasSubstr("  theme ")));
  }
}

// The files are merged field by field, not as whole sections: org is in both and the project wins,
// while tenant is only in the user file and still comes through. Each value has a matching "_from"
// key with the file it came from.
TEST_F(ConfigShow, PlatformFromBothFiles) {
  Write(ProjectFile(), "platform:\n  org: org_project\n");
  Write(UserFile(), "platform:\n  org: org_user\n  tenant: ten_user\n");
  workspace::configShowJSON r = Collect();
  lib::json::Value p = r.ToJSON()["platform"];
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"org", "org_from", "tenant", "tenant_from"}));
  EXPECT_EQ(p["org"], "org_project");
  EXPECT_EQ(p["org_from"], ProjectFile().string());
  EXPECT_EQ(p["tenant_from"], UserFile().string());
  std::string text = Text(r);
  // Unlike the appearance rows, these values are not padded to a common width; three spaces follow
  // each one.
  EXPECT_THAT(text, HasSubstr("PLATFORM\n  org           org_project   project\n  tenant        ten_user   user\n"));

  fs::remove(ProjectFile());
  fs::remove(UserFile());
  // With both files gone the section disappears instead of showing up empty.
  EXPECT_FALSE(Collect().ToJSON().contains("platform"));
}

// When there is no command, or the command does not define the flag, the answer is true. Only a
// flag that is defined and was left alone gives false.
TEST(UserChoseFlag, Table) {
  lib::cmd::Command c("start");
  int port = 0;
  std::string host;
  c.LocalFlagsOwn().Int(&port, "port", "p", 8080, "port");
  c.LocalFlagsOwn().String(&host, "host", "", "", "host");
  // Marks the flag as given by hand, in place of parsing a command line. Its value is still the
  // empty default, so the answer rests on this mark and not on the value.
  c.LocalFlagsOwn().Lookup("host")->changed = true;
  EXPECT_TRUE(userChoseFlag(nullptr, "port"));
  EXPECT_TRUE(userChoseFlag(&c, "no-such-flag"));
  EXPECT_FALSE(userChoseFlag(&c, "port"));  // defined, left at its default
  EXPECT_TRUE(userChoseFlag(&c, "host"));
}

}  // namespace
}  // namespace configcmd
