// Helpers shared by the guard package's tests (test code only): a temporary directory
// and a set-up shell run that fails the test when the command fails.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "guard/rules.h"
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

// A point in time from Unix seconds, or from RFC 3339 text the test knows to be valid.
inline lib::Time At(std::int64_t unix_seconds, std::int64_t nanos = 0) { return lib::Time::FromUnix(unix_seconds, nanos); }
inline lib::Time At(std::string_view rfc3339) { return *lib::ParseRFC3339(rfc3339); }

// A rule with the fields a test names; the rest as a rules file leaves them.
inline Rule R(std::string id, std::string action, std::string verdict, Conditions where = {}) {
  Rule r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.verdict = std::move(verdict);
  r.where = std::move(where);
  return r;
}

// Writes text to path, creating its directories.
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace guard::testing
