/*
 * Checks that spinnerEnabled and a Spinner built from the same switches agree for each case of
 * quiet and format. The environment lookup is emptied and standard error is faked as a terminal,
 * so those two options are what varies.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "cli/options.h"
#include "ui/writer.h"

namespace cli {
namespace {

TEST(SpinnerEnabled, FollowsTheRootOptions) {
  const RootOptions saved_opts = Opts();
  const ui::Env saved_seams = ui::TestSeams();
  agentenv::ScopedLookup env([](std::string_view) { return std::nullopt; });
  ui::TestSeams().is_tty = [](int fd) { return fd == STDERR_FILENO; };

  struct Case {
    const char* name;
    bool quiet;
    const char* format;
    bool want;
  };
  const Case cases[] = {
      {"text", false, "text", true},
      {"--quiet", true, "text", false},
      {"--format json", false, "json", false},
      {"--format ndjson", false, "ndjson", false},
  };
  for (const auto& c : cases) {
    Opts().quiet = c.quiet;
    Opts().format = c.format;
    EXPECT_EQ(spinnerEnabled(), c.want) << c.name;
    ui::Spinner s("x", progressSwitches());
    EXPECT_EQ(s.enabled, c.want) << c.name;
  }
  // Both are process-wide, so tests that run later would otherwise inherit the last case.
  Opts() = saved_opts;
  ui::TestSeams() = saved_seams;
}

}  // namespace
}  // namespace cli
