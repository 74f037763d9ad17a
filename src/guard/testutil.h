// Helpers shared by the guard package's tests (test code only): a temporary directory
// and a set-up shell run that fails the test when the command fails.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "lib/testutil.h"
#include "lib/timefmt.h"

namespace guard::testing {

using lib::testing::TempDir;

// Runs a shell command line for a fixture's set-up, with git kept away from this
// machine's own configuration.
inline void Sh(const std::string& cmd) {
  std::string full = "GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@x HOME=/nonexistent " + cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// Writes text to path, creating its directories.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fixture whose home directory is fixed at /home/u, so that "~" paths are predictable.
class FixedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = HomeLookup();
    HomeLookup() = [] { return std::optional<std::string>("/home/u"); };
  }
  void TearDown() override { HomeLookup() = saved_; }
  HomeFunc saved_;
};

// A moment given in RFC 3339 text.
inline lib::Time AtText(const char* text) { return *lib::ParseRFC3339(text); }

}  // namespace guard::testing
