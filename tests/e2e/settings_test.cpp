// Settings files and the theme as every command's setup sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness.h"
#include "lib/json.h"

namespace {

using ::testing::HasSubstr;

class Settings : public ::testing::Test {
 protected:
  e2e::TempDir home;
  std::filesystem::path project = home.path() / "app";

  void SetUp() override { std::filesystem::create_directories(project / ".tessarin"); }
  void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    o.env = std::move(env);
    o.cwd = project;
    return e2e::Run(home.path(), args, o);
  }
};

TEST_F(Settings, BrokenProjectFileDoesNotStopACommand) {
  Write(project / ".tessarin/config.yaml", "mock:\n  port: abc\n");
  auto r = Run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "tessarin 0.45.1\n");
  EXPECT_EQ(r.err, "");
  auto v = Run({"version", "-v"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_THAT(v.err, HasSubstr("debug: project config: parse "));
}

// A FIFO (or any file that is not a regular one) named as a settings file is a file
// that cannot be read: the command runs without it instead of waiting for a writer.
TEST_F(Settings, NonRegularSettingsFilesAreNotRead) {
  const std::filesystem::path project_file = project / ".tessarin/config.yaml";
  const std::filesystem::path user_file = home.path() / ".tessarin/config.yaml";
  std::filesystem::create_directories(user_file.parent_path());
  ASSERT_EQ(::mkfifo(project_file.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(user_file.c_str(), 0600), 0);
  e2e::Options o;
  o.cwd = project;
  o.timeout = std::chrono::seconds(15);
  auto r = e2e::Run(home.path(), {"version", "-v"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tessarin 0.45.1\n");
  EXPECT_THAT(r.err, HasSubstr("debug: project config: read " + project_file.string() + ": not a regular file"));
  EXPECT_THAT(r.err, HasSubstr("debug: user config: read " + user_file.string() + ": not a regular file"));
}

TEST_F(Settings, AliasBombIsAFileThatDoesNotParse) {
  // Nine levels of ten aliases each: under 500 bytes that stand for a billion nodes.
  std::string text = "a0: &a0 [x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ",*a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  ASSERT_LT(text.size(), 500u);
  Write(project / ".tessarin/config.yaml", text);
  Write(home.path() / ".tessarin/config.yaml", text);

  auto r = Run({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tessarin 0.45.1\n");
  EXPECT_EQ(r.err, "");

  auto v = Run({"version", "-v"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_THAT(v.err, HasSubstr("debug: project config: parse " + (project / ".tessarin/config.yaml").string() +
                               ": the document holds more than 100000 nodes once its aliases are expanded"));
  EXPECT_THAT(v.err, HasSubstr("debug: user config: parse "));

  auto show = Run({"config", "show", "--json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  auto doc = lib::json::Parse(show.out);
  ASSERT_TRUE(doc) << show.out;
  EXPECT_EQ((*doc)["loaded"], false);
  EXPECT_EQ((*doc)["user_loaded"], false);

  // Scenario files take the same budget: the bomb is a scenario that does not load.
  Write(project / "scenarios/bomb.yaml", "name: bomb\n" + text);
  std::filesystem::remove(project / ".tessarin/config.yaml");
  auto list = Run({"mock", "list-scenarios"});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_THAT(list.err, HasSubstr("bomb.yaml"));
  EXPECT_THAT(list.err, HasSubstr("more than 100000 nodes"));
}

TEST_F(Settings, GoodProjectFileIsNamedInVerboseRuns) {
  Write(project / ".tessarin/config.yaml", "mock:\n  port: 9000\n");
  auto v = Run({"version", "-v"});
  EXPECT_THAT(v.err, HasSubstr("debug: project config: " + (project / ".tessarin/config.yaml").string()));
}

TEST_F(Settings, ThemeErrorsNameTheirSource) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;  // a user settings file, when set
    std::string cls;
    int exit;
    std::string detail_part;
  };
  const std::string user_file = (home.path() / ".tessarin/config.yaml").string();
  const Case cases[] = {
      {{"version", "--theme", "tdie", "--json"}, {}, "", "usage", 2, "Set by --theme."},
      {{"version", "--json"}, {{"TESSARIN_THEME", "tdie"}}, "", "user", 1, "TESSARIN_THEME"},
      {{"version", "--json"}, {}, "ui:\n  theme: tdie\n", "user", 1, user_file},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(user_file);
    if (!c.file.empty()) Write(user_file, c.file);
    auto r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit) << c.detail_part;
    auto env = lib::json::Parse(r.out);
    ASSERT_TRUE(env) << r.out;
    EXPECT_EQ((*env)["error_code"], "KQ-CFG-003");
    EXPECT_EQ((*env)["message"], "Unknown theme \"tdie\".");
    EXPECT_EQ((*env)["class"], c.cls);
    EXPECT_EQ((*env)["did_you_mean"], lib::json::Value::array({"tide"}));
    EXPECT_THAT((*env)["detail"].get<std::string>(), HasSubstr(c.detail_part));
  }
}

TEST_F(Settings, PaintedThemeErrorHasNoUsagePointer) {
  auto r = Run({"version", "--theme", "tdie"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Unknown theme \"tdie\" \u00b7 did you mean tide?"));
  EXPECT_THAT(r.err, HasSubstr("KQ-CFG-003"));
  EXPECT_THAT(r.err, HasSubstr("Set by --theme."));
  EXPECT_EQ(r.err.find("USAGE"), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

TEST_F(Settings, ProfilingFlags) {
  auto bad = Run({"version", "--cpu-profile", (home.path() / "missing/cpu.prof").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("failed to create cpu profile: "));
  EXPECT_EQ(bad.out, "") << "the command does not run";

  auto open_addr = Run({"version", "--pprof", "--pprof-addr", "0.0.0.0:6061"});
  EXPECT_EQ(open_addr.exit_code, 2);

  auto good = Run({"version", "--cpu-profile", (home.path() / "cpu.prof").string()});
  EXPECT_EQ(good.exit_code, 0);
  auto started = good.err.find("CPU profiling started, writing to ");
  auto written = good.err.find("CPU profile written to ");
  EXPECT_NE(started, std::string::npos);
  EXPECT_NE(written, std::string::npos);
  EXPECT_LT(started, written);
  auto mode = std::filesystem::status(home.path() / "cpu.prof").permissions() & std::filesystem::perms::all;
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Only the program's own lines: the profiler library's summary line stays out.
  EXPECT_EQ(good.err.find("PROFILE:"), std::string::npos) << good.err;
}

TEST_F(Settings, HeapProfileIsWrittenOrRefusedBeforeAnyFile) {
  const auto mem = home.path() / "mem.prof";
  auto r = Run({"version", "--mem-profile", mem.string(), "--cpu-profile", (home.path() / "cpu.prof").string()});
  if (TESSARIN_SANITIZED) {
    // A sanitizer build cannot run under tcmalloc: the flag is refused, the command
    // does not run and no profile file is made.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("failed to start heap profiling: heap profiles need tcmalloc as the allocator"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(mem));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "cpu.prof"));
    return;
  }
  // The shipped build runs itself again with tcmalloc preloaded, once.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "tessarin 0.45.1\n");
  std::ifstream in(mem);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("heap profile: ")) << text.substr(0, 200);
  EXPECT_THAT(r.err, HasSubstr("Heap profile written to " + mem.string()));
  EXPECT_EQ(r.err.find("PROFILE:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("tracking the heap"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("CPU profiling started"), r.err.rfind("CPU profiling started")) << "one run, not two";
}

}  // namespace
