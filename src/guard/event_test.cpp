// The event log's line format and its writer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "guard/check_testutil.h"
#include "guard/event.h"
#include "lib/json.h"
#include "lib/testutil.h"
#include "lib/timefmt.h"

namespace guard {
namespace {

// Checks the event log from two sides: the exact text EventJSON makes of an Event, and what
// LogEvent leaves on disk. The format tests compare whole strings, so a change of key order,
// escaping or omission fails them. The writer tests give each case its own temporary home, call
// LogEvent, and read the result back through the log's path. Since LogEvent returns nothing,
// failure cases are judged by the files left behind and by how soon the call returns.
TEST(EventLine, KeyOrderAndEmptyFieldsLeftOut) {
  Event e;
  e.ts = lib::Time::FromUnix(1'800'000'000, 250'000'000, std::chrono::hours(1));
  e.ev = "pre";
  e.ms = 12;
  e.mode = "default";
  // Given out of order, but the map sorts its keys, so aws_access_key comes first in the line. The
  // repeated rule id below is kept twice.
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

  // The moment has no fraction and no offset, so it ends in a plain Z, and an ms of zero leaves
  // its key out.
  Event bare;
  bare.ts = lib::Time::FromUnix(1'800'000'000, 0);
  bare.ev = "post";
  EXPECT_EQ(EventJSON(bare), R"({"ts":"2027-01-15T08:00:00Z","ev":"post"})");
}

// The line is written straight into text; it must be what the JSON writer makes of the
// same object, whatever the fields hold.
TEST(EventLine, SameTextAsTheJSONWriter) {
  Event e;
  // Seven nanoseconds need all nine fraction digits, so a writer that rounds the moment shows up
  // here.
  e.ts = lib::Time::FromUnix(1'800'000'000, 7);
  e.ev = "pre";
  e.host = "droid";
  e.tool_use_id = "droid:0123";
  e.session = "s \"quoted\" \\ back";
  e.tool = "mcp__m\xc3\xa9l__x";
  // These cover HTML escapes, a byte that is not valid UTF-8, a line feed that would split the
  // record, and U+2028.
  e.kinds = {"file.write", "a<b>&c", "bad \xff utf-8", "line\nsep \xe2\x80\xa8"};
  e.repo = "acme/app";
  e.branch = "feat/\x01";
  e.verdict = "deny";
  e.rules = {"r1"};
  e.excepted = {"x1", "x2"};
  e.remembered = {"m1"};
  e.shadow = {"s1"};
  // Negative counts are not zero, so they stay in the line; 9'000'000'000 does not fit in 32 bits.
  e.findings = {{"email", -1}, {"z", 9'000'000'000}};
  e.mode = "auto-low";
  e.err = "rules: <bad>";
  e.ms = -5;

  // Keys are set in Event's field order, because the comparison at the end is of text and not of
  // parsed objects.
  lib::json::Value o = lib::json::Value::object();
  o["ts"] = lib::FormatRFC3339(e.ts, lib::TimeDigits::kNanos);
  o["ev"] = e.ev;
  for (auto [k, v] : {std::pair{"host", &e.host}, {"tool_use_id", &e.tool_use_id}, {"session", &e.session},
                      {"tool", &e.tool}}) {
    o[k] = *v;
  }
  o["kinds"] = e.kinds;
  o["repo"] = e.repo;
  o["branch"] = e.branch;
  o["verdict"] = e.verdict;
  o["rules"] = e.rules;
  o["excepted"] = e.excepted;
  o["remembered"] = e.remembered;
  o["shadow"] = e.shadow;
  lib::json::Value f = lib::json::Value::object();
  for (const auto& [k, n] : e.findings) f[k] = n;
  o["findings"] = std::move(f);
  o["mode"] = e.mode;
  o["err"] = e.err;
  o["ms"] = e.ms;
  EXPECT_EQ(EventJSON(e), lib::json::Dump(o, lib::json::kCompact));
}

TEST(EventLog, CreatesOwnerOnlyFilesAndAppendsLines) {
  lib::testing::TempDir home;
  Event e;
  e.ev = "error";
  e.err = "rules: x";
  LogEvent(home.str(), e);
  e.err = "second";
  LogEvent(home.str(), e);
  // Two lines prove that the second call appended to the file the first one created, rather than
  // truncating it.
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
  // Growing the file to exactly 16 << 20 bytes is enough, since rotation starts at the limit and
  // not past it.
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

// Whatever stands at the log's name, or holds its lock, the line is dropped or written
// at once: the hook's answer never waits on the log.
TEST(EventLog, SpecialFilesAndHeldLocksNeverDelayIt) {
  using namespace std::chrono_literals;
  Event e;
  e.ev = "post";
  {
    lib::testing::TempDir home;
    LogEvent(home.str(), e);  // makes the directory
    // The regular log has to go first, as mkfifo fails on a name that exists.
    ASSERT_EQ(::unlink(EventsPath(home.str()).c_str()), 0);
    ASSERT_EQ(::mkfifo(EventsPath(home.str()).c_str(), 0600), 0);
    // A blocking open of a FIFO for writing waits for a reader, which would hang the hook here.
    EXPECT_TRUE(lib::testing::ReturnsWithin([&] { LogEvent(home.str(), e); }, 3s)) << "a FIFO without a reader";
    // With a reader the FIFO opens; the line must not go into it.
    int reader = ::open(EventsPath(home.str()).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(lib::testing::ReturnsWithin([&] { LogEvent(home.str(), e); }, 3s)) << "a FIFO with a reader";
    char buf[64];
    // A read gives 0 when no writer has the FIFO open and -1 when one does but sent nothing; a
    // positive count would mean the line went in.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing is written into a FIFO";
    ::close(reader);
  }
  {
    lib::testing::TempDir home;
    LogEvent(home.str(), e);
    std::filesystem::resize_file(EventsPath(home.str()), kEventsRotateBytes);
    // Another process holds the log's lock as a full log is moved aside.
    int held = ::open(EventsPath(home.str()).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // flock belongs to the open file description, so this lock conflicts with one taken through
    // another open even within the same process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    e.tool = "late";
    EXPECT_TRUE(lib::testing::ReturnsWithin([&] { LogEvent(home.str(), e); }, 3s)) << "a held lock";
    ::close(held);
    // Without the lock the log is not moved, so the file grows past the limit by the new line.
    EXPECT_GT(std::filesystem::file_size(EventsPath(home.str())), static_cast<std::uintmax_t>(kEventsRotateBytes))
        << "the line lands in the full log";
  }
}

TEST(EventLog, NoHomeOrUnwritableDirectoryIsSilent) {
  Event e;
  e.ev = "post";
  // With an empty home only the return of the call is checked.
  LogEvent("", e);
  lib::testing::TempDir home;
  // A regular file at the directory's name makes both creating the directory and opening a log
  // below it fail.
  guard::testing::WriteFile(home.str() + "/.tessarin/guard", "a file where the directory belongs");
  LogEvent(home.str(), e);
  EXPECT_FALSE(std::filesystem::exists(EventsPath(home.str())));
}

}  // namespace
}  // namespace guard
