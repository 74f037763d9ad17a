// The fixture of the section glue tests: the process's own tree (which hands the glue
// its services), a clean temporary home, nobody signed in, the platform unreachable,
// and the glue's outside effects pointed at the test.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/root.h"
#include "cli/prerun.h"
#include "commands/ui/ui_sections.h"
#include "config/config.h"
#include "lib/testutil.h"
#include "ui/painter.h"

namespace uicmd::sectiontest {

class SectionGlue : public ::testing::Test {
 protected:
  lib::testing::TempDir home{"tessarin-sections-home"};
  lib::testing::TempDir work{"tessarin-sections-work"};
  std::unique_ptr<lib::cmd::Command> root = app::NewRoot();
  lib::cmd::Command* savedRoot = cli::RootCommand();
  sectionSeams savedSeams = sectionEffects();
  SectionServices savedServices = sectionServices();  // as the tree filled it
  std::optional<config::ScopedEnv> env;
  std::optional<config::ScopedHome> scopedHome;
  bool human = true;
  std::vector<std::string> opened;

  void SetUp() override {
    cli::SetRootCommand(root.get());
    env.emplace(lib::testing::Env({{"HOME", home.str()},
                                   {"TESSARIN_DISABLE_KEYRING", "1"},
                                   {"TESSARIN_API_URL", "http://127.0.0.1:9"}}));
    scopedHome.emplace(home.str());
    sectionSeams& s = sectionEffects();
    s.human = [this] { return human; };
    s.home = [this]() -> lib::Result<std::string> { return home.str(); };
    s.cwd = [this] { return work.str(); };
    s.executable = []() -> lib::Result<std::string> { return std::string("/opt/tessarin/bin/tessarin"); };
    s.stable_executable = s.executable;
    s.open_browser = [this](const std::string& url) { opened.push_back(url); };
  }
  void TearDown() override {
    sectionEffects() = savedSeams;
    sectionServices() = savedServices;
    cli::SetRootCommand(savedRoot);
  }

  std::string homePath(const std::string& rel) const { return home.str() + "/" + rel; }
  static void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The machine is in a team (org and API base set).
  void joinedTeam(bool share = false) {
    writeFile(homePath(".tessarin/guard/team.json"),
              std::string("{\"org\":\"org_1\",\"api\":\"https://127.0.0.1:9/velmora\",\"share_decisions\":") +
                  (share ? "true" : "false") + "}");
  }
  // The card's document as plain text.
  static std::string docText(const tui::ActionResult& r) {
    ui::Painter p;
    return r.Doc.Render(p, 100);
  }
};

}  // namespace uicmd::sectiontest
