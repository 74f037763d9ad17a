/*
 * Checks both directory choices by changing what they depend on: the working directory, whose
 * contents are rebuilt for each case, and the home directory, replaced through config::ScopedHome.
 */
#include "localserver/dirs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace fs = std::filesystem;

namespace {

TEST(LocalDirs, ProfilesDirFollowsWhatExists) {
  char tmpl[] = "/tmp/local-dirs-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path before = fs::current_path();
  // The resolver probes relative paths, so the whole process moves here, and it moves back before
  // the directory is removed.
  fs::current_path(dir);
  struct Case {
    std::vector<std::string> dirs;   // made before the call
    std::vector<std::string> files;  // a file of that name is not a directory
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {}, "data"},
      {{"internal/local/data"}, {}, "internal/local/data"},
      {{"internal/local/data"}, {"data"}, "internal/local/data"},
      {{"internal/local/data", "data"}, {}, "data"},
  };
  for (const Case& c : cases) {
    // Without this, the plain file "data" of the third case would keep the fourth from creating a
    // directory of that name.
    fs::remove_all(dir / "data");
    fs::remove_all(dir / "internal");
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    for (const auto& f : c.files) std::ofstream(dir / f) << "x";
    EXPECT_EQ(localserver::resolveProfilesDir(), c.want);
  }
  fs::current_path(before);
  fs::remove_all(dir);
}

TEST(LocalDirs, IngestDirUnderHome) {
  {
    config::ScopedHome home(std::string("/home/someone"));
    EXPECT_EQ(localserver::resolveIngestDir(), "/home/someone/.tessarin/local/ingested");
  }
  config::ScopedHome none(std::nullopt);
  EXPECT_EQ(localserver::resolveIngestDir(), ".tessarin/local/ingested");
}

}  // namespace
