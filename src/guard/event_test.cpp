// The event log's line format and its writer.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "guard/check_testutil.h"
#include "guard/event.h"

namespace guard {
namespace {

TEST(EventLine, KeyOrderAndEmptyFieldsLeftOut) {
  Event e;
  e.ts = lib::Time::FromUnix(1'800'000'000, 250'000'000, std::chrono::hours(1));
  e.ev = "pre";
  e.ms = 12;
  e.mode = "default";
  e.findings = {{"email", 3}, {"aws_access_key", 1}};
  e.rules = {"r1", "r1"};
  e.verdict = "ask";
  e.kinds = {"data.secret", "data.personal"};
  e.tool = "mcp__a__b";
  e.session = "s1";
  e.tool_use_id = "t<1>&";
  EXPECT_EQ(EventJSON(e),
            R"({"ts":"2027-01-15T09:00:00.25+01:00","ev":"pre","tool_use_id":"t\u003c1\u003e\u0026","session":"s1",)"
            R"("tool":"mcp__a__b","kinds":["data.secret","data.personal"],"verdict":"ask","rules":["r1","r1"],)"
            R"("findings":{"aws_access_key":1,"email":3},"mode":"default","ms":12})");

  Event bare;
  bare.ts = lib::Time::FromUnix(1'800'000'000, 0);
  bare.ev = "post";
  EXPECT_EQ(EventJSON(bare), R"({"ts":"2027-01-15T08:00:00Z","ev":"post"})");
}

TEST(EventLog, CreatesOwnerOnlyFilesAndAppendsLines) {
  lib::testing::TempDir home;
  Event e;
  e.ev = "error";
  e.err = "rules: x";
  LogEvent(home.str(), e);
  e.err = "second";
  LogEvent(home.str(), e);
  auto lines = testing::Events(home.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["err"], "second");
  struct stat st;
  ASSERT_EQ(::stat((home.str() + "/.tessarin/guard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(EventsPath(home.str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EventLog, AFullLogMovesAsideAndTheNewLineStarts) {
  lib::testing::TempDir home;
  Event e;
  e.ev = "post";
  LogEvent(home.str(), e);
  std::filesystem::resize_file(EventsPath(home.str()), kEventsRotateBytes);
  e.tool = "after";
  LogEvent(home.str(), e);
  EXPECT_EQ(std::filesystem::file_size(RotatedEventsPath(home.str())), static_cast<std::uintmax_t>(kEventsRotateBytes));
  auto lines = testing::Events(home.str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tool"], "after");
  // Below the limit nothing moves.
  e.tool = "next";
  LogEvent(home.str(), e);
  EXPECT_EQ(testing::Events(home.str()).size(), 2u);
}

TEST(EventLog, NoHomeOrUnwritableDirectoryIsSilent) {
  Event e;
  e.ev = "post";
  LogEvent("", e);
  lib::testing::TempDir home;
  guard::testing::WriteFile(home.str() + "/.tessarin/guard", "a file where the directory belongs");
  LogEvent(home.str(), e);
  EXPECT_FALSE(std::filesystem::exists(EventsPath(home.str())));
}

}  // namespace
}  // namespace guard
