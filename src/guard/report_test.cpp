// Reading the event log back (both files, damaged lines, the period) and the report's
// counts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "guard/check_testutil.h"
#include "guard/event.h"
#include "guard/report.h"

namespace guard {
namespace {

namespace fs = std::filesystem;
using testing::At;

// A check line at time t. With the default empty id its asks can never count as approved.
Event Pre(std::int64_t t, std::string verdict, std::vector<std::string> rules, std::string id = "",
          std::string host = "") {
  Event e;
  e.ts = At(t);
  e.ev = "pre";
  e.verdict = std::move(verdict);
  e.rules = std::move(rules);
  e.tool_use_id = std::move(id);
  e.host = std::move(host);
  return e;
}

// The line that marks a tool call as run; BuildReport pairs it with a Pre through the id alone,
// not the time.
Event Post(std::int64_t t, std::string id) {
  Event e;
  e.ts = At(t);
  e.ev = "post";
  e.tool_use_id = std::move(id);
  return e;
}

// Comparing the two encodings covers every key the writer emits in one check. The repeated kinds
// and rules show that lists keep their duplicates, which the report's counts rely on.
TEST(DecodeEventTest, ReadsWhatTheWriterWrites) {
  Event e;
  e.ts = lib::Time::FromUnix(1'800'000'000, 120'000'000, std::chrono::hours(2));
  e.ev = "pre";
  e.host = "cursor";
  e.tool_use_id = "toolu_1";
  e.session = "s1";
  e.tool = "mcp__slack__post";
  e.kinds = {"mcp.call", "data.secret", "data.secret"};
  e.repo = "acme/web";
  e.branch = "main";
  e.verdict = "ask";
  e.rules = {"guard.secrets", "guard.secrets"};
  e.excepted = {"x"};
  e.remembered = {"y"};
  e.shadow = {"z"};
  e.findings = {{"github_token", 1}, {"email", 3}};
  e.mode = "default";
  e.err = "";
  e.ms = 7;
  auto back = DecodeEvent(EventJSON(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(EventJSON(*back), EventJSON(e));
  EXPECT_EQ(back->ts.Offset(), std::chrono::hours(2));
}

// A line is either usable as a whole or skipped as a whole: one key of the wrong type is enough to
// lose it, while unknown keys and a null inside a list are not.
TEST(DecodeEventTest, SkipsWhatItCannotUse) {
  struct Case {
    const char* line;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"post"})", true},
      {R"({"TS":"2026-12-19T10:00:00Z","Ev":"pre","unknown":[1,2]})", true},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pre","rules":["a",null]})", true},
      {"null", true},
      {"plain text", false},
      {R"(["ts"])", false},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pre","kinds":"git.push"})", false},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pre","ms":"5"})", false},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pre","ms":1.5})", false},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pre","findings":{"email":"2"}})", false},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pre","findings":[1]})", false},
      {R"({"ts":"yesterday","ev":"pre"})", false},
      {R"({"ts":1800000000,"ev":"pre"})", false},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pre"} trailing)", false},
      {R"({"ts":"2026-12-19T10:00:00Z","ev":"pr)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeEvent(c.line).has_value(), c.ok) << c.line;
}

// Gives each test its own home directory. The order of dir and home matters: members are
// initialised as declared, and home is taken from dir.
class ReadEventsTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  void Put(const std::string& path, const std::string& text) { testing::WriteFile(path, text); }
  // Uses the writer's own encoding plus the line feed, so the files hold what the guard would log.
  static std::string Line(std::int64_t t, const std::string& id) { return EventJSON(Post(t, id)) + "\n"; }
  // The ids in the order read, which lets one comparison check both selection and order. A failed
  // read fails the test and gives an empty list.
  std::vector<std::string> Ids(const lib::Time& since) {
    auto events = ReadEvents(home, since);
    EXPECT_TRUE(events) << events.error().Message();
    std::vector<std::string> ids;
    if (events) {
      for (const Event& e : *events) ids.push_back(e.tool_use_id);
    }
    return ids;
  }
};

TEST_F(ReadEventsTest, NoLogIsNoEvents) { EXPECT_TRUE(Ids(lib::Time()).empty()); }

TEST_F(ReadEventsTest, OlderFileFirstDamagedLinesSkippedPeriodInclusive) {
  Put(RotatedEventsPath(home), Line(100, "a") + Line(200, "b"));
  // Between "c" and "d" stand an empty line, a blank one, text that is no JSON, and a key of the
  // wrong type. The last event, 500 seconds after the epoch, has no line feed and must still be
  // read.
  Put(EventsPath(home), Line(300, "c") + "\n   \nnot json\n" + R"({"ts":"2026-12-19T10:00:00Z","kinds":"x"})" +
                            "\n" + Line(400, "d") + R"({"ts":"1970-01-01T00:08:20Z","ev":"post","tool_use_id":"e"})");
  EXPECT_EQ(Ids(lib::Time()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Events exactly at the start of the period are in it.
  EXPECT_EQ(Ids(At(200)), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST_F(ReadEventsTest, AnOverlongLineHidesNothingElse) {
  // 3u << 20 is three times the reader's line limit and spans many chunks, so skipping has to last
  // across reads and stop at the line feed for "b" to be seen.
  Put(EventsPath(home), Line(1, "a") + std::string(3u << 20, 'x') + "\n" + Line(2, "b"));
  EXPECT_EQ(Ids(lib::Time()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReadEventsTest, ALogThatIsNoFileIsAnError) {
  // A directory opens for reading without an error, so it is the file type check that has to
  // refuse it.
  fs::create_directories(EventsPath(home));
  auto events = ReadEvents(home, lib::Time());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().Message(), "read " + EventsPath(home) + ": not a regular file");
}

TEST_F(ReadEventsTest, ReadsLinesTheWriterAppendsAcrossARotation) {
  // The writer moves a full log aside before its next line; the reader still sees
  // every line, in order.
  std::string big(kEventsRotateBytes, ' ');
  // The line feed makes the padding a line of its own. It gives no event, being either blank or
  // over the line limit, and together with "a" it takes the file past the rotation size.
  big.back() = '\n';
  Put(EventsPath(home), Line(1, "a") + big);
  LogEvent(home, Post(2, "b"));
  // Without this check the ids below would also match if no rotation had happened.
  ASSERT_TRUE(fs::exists(RotatedEventsPath(home)));
  EXPECT_EQ(Ids(lib::Time()), (std::vector<std::string>{"a", "b"}));
}

// The "post" lines pair with asks t2 and t5, while t3 is left without one. The last three events
// cover the lists besides rules, the error count, and a kind of line that is not counted.
TEST(BuildReportTest, CountsByVerdictHostAndApproval) {
  std::vector<Event> events = {
      Pre(1, "deny", {"no-force", "ask-push"}, "t1"),
      Pre(2, "ask", {"ask-push"}, "t2"),
      Post(3, "t2"),
      Pre(4, "ask", {"ask-push"}, "t3"),  // never ran
      Pre(5, "", {}, "t4", "cursor"),
      Pre(6, "ask", {"rm"}, "t5", "droid"),
      Post(7, "t5"),  // a failed call writes "post" too
  };
  Event excepted = Pre(8, "", {}, "t6");
  excepted.excepted = {"rm"};
  excepted.remembered = {"ask-push"};
  excepted.shadow = {"audit", "audit"};
  excepted.ms = 42;
  events.push_back(excepted);
  Event err;
  err.ev = "error";
  err.err = "bad hook input";
  events.push_back(err);
  Event other;
  // Neither "pre", "post" nor "error", so it must leave every count as it was, checked included.
  other.ev = "nudge";
  events.push_back(other);

  EventReport r = BuildReport(events, At(1));
  EXPECT_EQ(r.since, At(1));
  // The "pre" lines t1 to t6; the two "post" lines, the error and the nudge are not checks.
  EXPECT_EQ(r.checked, 6);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.slowest_ms, 42);
  // Every rule id of a line counts under the line's verdict.
  EXPECT_EQ(r.stopped, (Counts{{"no-force", 1}, {"ask-push", 1}}));
  // ask-push counts for t2 and t3 only. Its appearance on t1 went under stopped, because that line
  // was denied.
  EXPECT_EQ(r.asked, (Counts{{"ask-push", 2}, {"rm", 1}}));
  EXPECT_EQ(r.asked_approved, (Counts{{"ask-push", 1}, {"rm", 1}}));
  EXPECT_EQ(r.excepted, (Counts{{"rm", 1}}));
  EXPECT_EQ(r.remembered, (Counts{{"ask-push", 1}}));
  EXPECT_EQ(r.shadow, (Counts{{"audit", 2}}));
  // t1, t2, t3 and t6 name no host and fall to claude-code.
  EXPECT_EQ(r.by_host, (Counts{{"claude-code", 4}, {"cursor", 1}, {"droid", 1}}));
  EXPECT_TRUE(r.always_ok_rules.empty());
}

TEST(BuildReportTest, AlwaysApprovedNeedsFiveAsksAllApproved) {
  // Makes asked asks of one rule and a "post" for the first approved of them. The rule name is
  // part of the id, so one rule's "post" cannot approve another rule's ask.
  auto asks = [](const std::string& rule, int asked, int approved) {
    std::vector<Event> out;
    for (int i = 0; i < asked; ++i) {
      std::string id = rule + std::to_string(i);
      out.push_back(Pre(i, "ask", {rule}, id));
      if (i < approved) out.push_back(Post(i, id));
    }
    return out;
  };
  std::vector<Event> events;
  // "four" is always approved but asked too seldom, and "six" is asked enough but has one ask left
  // unapproved. "five" sits exactly on the threshold.
  for (auto [rule, asked, approved] : {std::tuple{"five", 5, 5}, {"four", 4, 4}, {"six", 6, 5}, {"seven", 7, 7}}) {
    for (Event& e : asks(rule, asked, approved)) events.push_back(std::move(e));
  }
  EXPECT_EQ(BuildReport(events, lib::Time()).always_ok_rules, (std::vector<std::string>{"five", "seven"}));
}

}  // namespace
}  // namespace guard
