/*
 * Checks the output readers on fixed text and runSetupCommand against real programs. The run tests
 * need /bin/sh, and printf on the PATH, because they leave the default lookup in place.
 */
#include "proc/external.h"

#include <gtest/gtest.h>

#include <chrono>

namespace proc {
namespace {

TEST(External, ReadersOfProgramOutput) {
  // The indentation and the space before the colon in "  command : " make the key match only if
  // both line and key are trimmed.
  const std::string out = "tessarin-vaela:\n  Scope: User\n  command : /usr/bin/tessarin \n  Args: vaela mcp\n";
  EXPECT_EQ(mcpGetField(out, "Command"), "/usr/bin/tessarin");
  EXPECT_EQ(mcpGetField(out, "args"), "vaela mcp");
  EXPECT_EQ(mcpGetField(out, "URL"), "");
  EXPECT_EQ(firstLine("\n  \n  first line \nsecond", lib::Err("e")), "first line");
  EXPECT_EQ(firstLine(" \n", lib::Err("exit status 1")), "exit status 1");
}

TEST(External, RunsWithoutAShellAndCombinesOutput) {
  ProgramRun r = runSetupCommand({}, "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "exit status 3");
  // An argument is one word, whatever it holds.
  ProgramRun echo = runSetupCommand({}, "printf", {"%s|", "a b", "$(x)"});
  EXPECT_FALSE(echo.error) << echo.error.Message();
  EXPECT_EQ(echo.output, "a b|$(x)|");
  EXPECT_TRUE(runSetupCommand({}, "no-such-program-xyz", {}).error);
}

TEST(External, StopKillsTheProcessGroup) {
  std::stop_source src;
  // Requested before the run starts, so the test need not wait for the 60 s limit.
  src.request_stop();
  auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe; killing the shell alone would leave it running
  // and holding that pipe open.
  ProgramRun r = runSetupCommand(src.get_token(), "/bin/sh", {"-c", "sleep 30 & sleep 30"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "timed out after 1m0s (a slow network?); run it again");
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace proc
